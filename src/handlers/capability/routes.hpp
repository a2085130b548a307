#pragma once

// The methods the capability handlers answer: registration, discovery, listings, translations,
// routing explanations, the router's views and the MCP tool list. ("capability.call" needs the
// caller's authorization and is among the server's own routes.)

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::capability_handlers {

struct CapabilityHandlers;

std::vector<handlers::RouteRow<CapabilityHandlers>> routes();

}  // namespace halvex::capability_handlers
