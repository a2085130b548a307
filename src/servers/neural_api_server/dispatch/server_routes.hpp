#pragma once

// The routes the server answers from its own record rather than from one family's state: health
// and zrqn status, auth.* with the caller's context, the HTTP proxy, the router's views, the
// spore and nucleus shims, the compute inventory, and capability calls, both "capability.call"
// and the "domain.operation" names it forwards as such.

#include "handlers/route.hpp"
#include "servers/neural_api_server/dispatch/dispatch_types.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

namespace halvex::neural_api_server {

// Runs one request of its route.
using ServerArm = boost::asio::awaitable<DispatchOutcome> (*)(ServerHandle, RouteRequest);

struct ServerRow {
  handlers::Route route;
  std::vector<std::string_view> methods;  // string literals
  ServerArm arm;
  // False when the arm ends every call in "Method not available", whatever it checks first.
  bool answered = true;
};

std::vector<ServerRow> server_routes();

// The arm of every route whose handler family this server does not carry yet: -32601 "Method not
// available: {method}".
boost::asio::awaitable<DispatchOutcome> route_not_available(ServerHandle server,
                                                            RouteRequest request);

}  // namespace halvex::neural_api_server
