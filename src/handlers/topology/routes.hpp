#pragma once

// The methods of the topology handlers (the vantles this gate sees and their metrics). Its
// handlers are not built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::topology_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::topology_handlers
