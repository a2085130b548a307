#pragma once

// The methods of the identity handler (what this gate says it is). Its handlers are not built yet,
// so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::identity_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::identity_handlers
