#pragma once

// The methods of the cleanup handler (removal of sockets nobody answers on). Its handlers are not
// built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::cleanup_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::cleanup_handlers
