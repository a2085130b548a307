#pragma once

// The methods of the niche handlers (niche templates and their deployment). Its handlers are not
// built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::niche_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::niche_handlers
