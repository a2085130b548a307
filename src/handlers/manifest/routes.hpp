#pragma once

// The methods of the manifest handler: this gate's profile in the ecosystem manifest.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::manifest_handlers {

struct ManifestHandlers;

std::vector<handlers::RouteRow<ManifestHandlers>> routes();

}  // namespace halvex::manifest_handlers
