#pragma once

// The methods of the lifecycle handlers: registration, the status, record and composition views,
// the requested transitions (resurrect, apoptosis, shutdown), composition reload and spring
// status.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::lifecycle_handlers {

struct LifecycleHandlers;

std::vector<handlers::RouteRow<LifecycleHandlers>> routes();

}  // namespace halvex::lifecycle_handlers
