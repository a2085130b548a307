#pragma once

// The methods of the composition handlers (the health, start, deployment and tests of a
// composition). Its handlers are not built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::composition_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::composition_handlers
