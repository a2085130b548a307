#pragma once

// The system family's methods: the load report, whose handler is not built yet, so its row is
// pending. ("system.compute" answers from the compute inventory among the server's own routes.)

#include "handlers/route.hpp"

#include <vector>

namespace halvex::system {

std::vector<handlers::PendingRow> routes();

}  // namespace halvex::system
