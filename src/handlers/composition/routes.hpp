#pragma once

// The methods of the composition handlers (the health, start, deployment and tests of a
// composition). Health, status, start and boot order are answered; the others are pending until
// their handlers exist.

#include "handlers/route.hpp"
#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::composition_handlers {

struct CompositionHandlers;

std::vector<handlers::RouteRow<CompositionHandlers>> routes();
std::vector<handlers::PendingRow> pending_routes();

}  // namespace halvex::composition_handlers
