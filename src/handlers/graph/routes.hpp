#pragma once

// The methods of the graph handlers (graph documents, their execution, the executor's tick).

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::graph_handlers {

struct GraphHandler;

std::vector<handlers::RouteRow<GraphHandler>> routes();

}  // namespace halvex::graph_handlers
