#pragma once

// The Neural API route table: every family's rows and the server's own, assembled once into one
// table that finds a method's route by its exact name and runs the route's handler.

#include "servers/neural_api_server/dispatch/dispatch_types.hpp"
#include "servers/neural_api_server/dispatch/route.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace halvex::neural_api_server {

struct MethodEntry {
  std::string_view name;
  Route route;
  // What the route does, in one line, and the source file of its handler (from src/).
  std::string_view summary;
  std::string_view handler_file;
};

// Every name the table holds with its route, row by row. Names are unique and compared byte for
// byte.
const std::vector<MethodEntry>& route_names();

// The route of `method`, exact and case-sensitive; none when the table does not hold it.
std::optional<Route> route_for_method(std::string_view method);

// The route of `method` (as route_for_method finds it) and whether its handler reads its params
// as records; a request looks it up once and carries it to run_route.
FoundRoute find_route(std::string_view method);

// Runs the handler of `route` for one request and returns its outcome.
boost::asio::awaitable<DispatchOutcome> run_route(ServerHandle server, Route route,
                                                  RouteRequest request);

}  // namespace halvex::neural_api_server
