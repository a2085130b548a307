#pragma once

// The methods of the executor handlers: how the single-shot, continuous and pipeline executors
// of this gate are doing.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::executor_handlers {

struct ExecutorHandlers;

std::vector<handlers::RouteRow<ExecutorHandlers>> routes();

}  // namespace halvex::executor_handlers
