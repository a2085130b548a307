#pragma once

// The methods of the graph handlers (graph documents, their execution, the executor's tick). Its
// handlers are not built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::graph_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::graph_handlers
