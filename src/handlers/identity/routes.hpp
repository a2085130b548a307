#pragma once

// The method of the identity handler: who this process says it is.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::identity_handlers {

std::vector<handlers::RouteRow<handlers::Stateless>> routes();

}  // namespace halvex::identity_handlers
