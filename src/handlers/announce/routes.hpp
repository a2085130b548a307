#pragma once

// The method of the announce handler: a vantle tells the server in one request who it is and
// what it offers. Its handler is not built yet, so its row is pending.

#include "handlers/route.hpp"

#include <vector>

namespace halvex::announce_handlers {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::announce_handlers
