#pragma once

// The methods of the graph handlers (graph documents, their execution, the executor's tick).
// Reading and saving graphs are answered; the others are pending until their handlers exist.

#include "handlers/route.hpp"
#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::graph_handlers {

struct GraphHandler;

std::vector<handlers::RouteRow<GraphHandler>> routes();

}  // namespace halvex::graph_handlers
