#pragma once

// The methods of the protocol-escalation handlers. Its handlers are not built yet, so its rows are
// pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::protocol_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::protocol_handlers
