#pragma once

// The methods of the nest handlers (the nest's own health and capabilities; its storage operations
// are forwarded as capability calls). Its handlers are not built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::nest_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::nest_handlers
