#pragma once

// The methods of the signal handlers (signal dispatch and the signals the graphs declare). Its
// handlers are not built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::signal_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::signal_handlers
