#pragma once

// The methods of the agent handler (routing agents; one handler serves every sub-operation). Its
// handlers are not built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::agent_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::agent_handlers
