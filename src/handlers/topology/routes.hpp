#pragma once

// The methods of the topology handlers: the vantles this gate sees, the connections between
// them, what the gate can sense and do, host metrics, and a forced rescan.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::topology_handlers {

struct TopologyHandlers;

std::vector<handlers::RouteRow<TopologyHandlers>> routes();

}  // namespace halvex::topology_handlers
