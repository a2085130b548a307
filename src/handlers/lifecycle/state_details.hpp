#pragma once

// The data of one lifecycle state as a JSON object, shown beside the state's name by the status,
// record and composition replies: when the state began, the last check, why a vantle is degraded,
// being stopped or dead, and how many resurrections were tried.

#include "graph/lifecycle_manager/managed_vantle.hpp"

#include <boost/json/object.hpp>

namespace halvex::lifecycle_handlers {

// Germinating: {}; Incubating: {"started_at", "timeout_ms"}; Active: {"last_health_check",
// "since"}; Degraded: {"reason", "resurrection_attempts", "since"}; Apoptosis: {"reason",
// "started_at"} with the reason's CamelCase form, as in DependencyDeath("ferrox"); Dead:
// {"reason", "since"}. Times are RFC 3339 in UTC with the offset written "+00:00".
boost::json::object lifecycle_state_details(const lifecycle_manager::LifecycleState& state);

}  // namespace halvex::lifecycle_handlers
