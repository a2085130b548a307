#pragma once

// The Neural API method table: every method name the server answers itself and the route that
// serves it, and the arms that run each route.

#include "servers/neural_api_server/dispatch/dispatch_types.hpp"
#include "servers/neural_api_server/dispatch/method_table.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace halvex::neural_api_server {

// The route of `method` (exact, case-sensitive), kNoRoute when the table does not hold it.
std::uint8_t route_for_method(std::string_view method);

// Runs the arm of `route` (0 to 107) for one request and returns its outcome.
boost::asio::awaitable<DispatchOutcome> run_route(ServerHandle server, std::uint8_t route,
                                                  RouteRequest request);

}  // namespace halvex::neural_api_server
