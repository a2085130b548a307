#pragma once

// The methods of the lifecycle handlers (supervision of the vantles this gate runs). Its handlers
// are not built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::lifecycle_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::lifecycle_handlers
