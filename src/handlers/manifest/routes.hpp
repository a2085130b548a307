#pragma once

// The methods of the manifest handler (this gate's profile in the ecosystem manifest). Its handlers
// are not built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::manifest_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::manifest_handlers
