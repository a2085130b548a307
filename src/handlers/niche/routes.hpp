#pragma once

// The methods of the niche handlers: the niche catalog and the deployment of one niche.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::niche_handlers {

struct NicheHandlers;

std::vector<handlers::RouteRow<NicheHandlers>> routes();

}  // namespace halvex::niche_handlers
