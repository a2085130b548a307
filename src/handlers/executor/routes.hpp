#pragma once

// The methods of the executor handlers (the graph executions running on this gate). Its handlers
// are not built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::executor_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::executor_handlers
