#pragma once

// The method of the announce handler: a vantle tells the server in one request who it is and
// what it offers.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::announce_handlers {

struct AnnounceHandlers;

std::vector<handlers::RouteRow<AnnounceHandlers>> routes();

}  // namespace halvex::announce_handlers
