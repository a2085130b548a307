#pragma once

// The routes only the server can answer, for they need the caller's context, the connection's
// sessions or the server's own record rather than one family's state: health and zrqn status,
// auth.* with the caller's context, the HTTP proxy, and capability calls, both "capability.call"
// (with the caller's authorization) and the "domain.operation" names it forwards as such. Every
// other method is a row of its handler family's routes.cpp.

#include "servers/neural_api_server/dispatch/dispatch_types.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

namespace halvex::neural_api_server {

// Runs one request of its route.
using ServerArm = boost::asio::awaitable<DispatchOutcome> (*)(ServerHandle, RouteRequest);

// A row as a family's (see handlers::RouteRow), whose arm sees the whole server and the request.
struct ServerRow {
  std::vector<std::string_view> methods;  // string literals
  std::string_view summary;
  // The source file (from src/) of the function that does the route's work.
  std::string_view handler_file;
  ServerArm arm;
};

std::vector<ServerRow> server_routes();

}  // namespace halvex::neural_api_server
