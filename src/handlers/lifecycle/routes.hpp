#pragma once

// The methods of the lifecycle handlers. Registration, composition reload and spring status are
// answered; the status, query, resurrect, apoptosis, shutdown and composition dashboard methods
// are pending until their handlers exist.

#include "handlers/route.hpp"
#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::lifecycle_handlers {

struct LifecycleHandlers;

std::vector<handlers::RouteRow<LifecycleHandlers>> routes();
std::vector<handlers::PendingRow> pending_routes();

}  // namespace halvex::lifecycle_handlers
