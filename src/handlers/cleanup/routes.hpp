#pragma once

// The methods of the cleanup handler: removal of sockets nobody answers on.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::cleanup_handlers {

struct CleanupHandlers;

std::vector<handlers::RouteRow<CleanupHandlers>> routes();

}  // namespace halvex::cleanup_handlers
