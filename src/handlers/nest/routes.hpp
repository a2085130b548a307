#pragma once

// The methods of the nest handlers: the nest's own health and capabilities (its storage
// operations are forwarded as capability calls).

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::nest_handlers {

struct NestHandlers;

std::vector<handlers::RouteRow<NestHandlers>> routes();

}  // namespace halvex::nest_handlers
