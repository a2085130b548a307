#pragma once

// The methods of the system handlers: what this gate's host offers and how busy it is, read
// afresh on every call.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::system {

std::vector<handlers::RouteRow<handlers::Stateless>> routes();

}  // namespace halvex::system
