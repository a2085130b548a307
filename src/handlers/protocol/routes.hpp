#pragma once

// The methods of the protocol handlers: the living graph's registrations and metrics, escalation
// and fallback of its connections, the monitoring loop and the protocol map.

#include "handlers/route_row.hpp"

#include <vector>

namespace halvex::protocol_handlers {

struct ProtocolHandlers;

std::vector<handlers::RouteRow<ProtocolHandlers>> routes();

}  // namespace halvex::protocol_handlers
