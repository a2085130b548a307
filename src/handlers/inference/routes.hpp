#pragma once

// The methods of the inference handlers (inference providers and the calls made to them). Its
// handlers are not built yet, so its rows are pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::inference_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::inference_handlers
