#pragma once

// The methods of the agent handler: one handler serves the nine "agent.*" operations and tells
// them apart by name.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::agent_handlers {

struct AgentHandlers;

std::vector<handlers::RouteRow<AgentHandlers>> routes();

}  // namespace halvex::agent_handlers
