#pragma once

// The Neural API route table: every family's rows and the server's own, assembled once into one
// table that finds a method's route by its exact name and runs the route's handler.

#include "handlers/route.hpp"
#include "servers/neural_api_server/dispatch/dispatch_types.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace halvex::neural_api_server {

using handlers::Route;

struct MethodEntry {
  std::string_view name;
  Route route;
  // False when the route's handler is not in this build: the method is known, and a call gets the
  // error -32601 "Method not available: {method}".
  bool answered;
};

// Every name the table holds with its route and whether this build answers it, row by row. Names
// are unique and compared byte for byte.
const std::vector<MethodEntry>& route_names();

// The route of `method`, exact and case-sensitive; none when the table does not hold it.
std::optional<Route> route_for_method(std::string_view method);

// Runs the handler of `route` for one request and returns its outcome.
boost::asio::awaitable<DispatchOutcome> run_route(ServerHandle server, Route route,
                                                  RouteRequest request);

}  // namespace halvex::neural_api_server
