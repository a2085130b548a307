#pragma once

// The methods of the lifecycle handlers: registration, the status, record and composition views,
// the requested transitions (resurrect, apoptosis, shutdown), composition reload and spring
// status.

#include "handlers/route.hpp"
#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::lifecycle_handlers {

struct LifecycleHandlers;

std::vector<handlers::RouteRow<LifecycleHandlers>> routes();
std::vector<handlers::PendingRow> pending_routes();

}  // namespace halvex::lifecycle_handlers
