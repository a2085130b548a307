#pragma once

// The methods of the composition handlers: the health, status, start, boot order, orchestration
// and tests of a composition, and the publication of deployment results.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::composition_handlers {

struct CompositionHandlers;

std::vector<handlers::RouteRow<CompositionHandlers>> routes();

}  // namespace halvex::composition_handlers
