#pragma once

// What the router hands a route handler, and the handler's signature. The handlers see only
// this; the router, which sits above them, includes their headers.

#include "servers/api/http_message.hpp"
#include "servers/api/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace halvex::api {

// What one route handler receives: the shared state, the request and the values of the route's
// parameter segments in path order, each percent-decoded.
struct RouteCall {
  ApiStateHandle state;
  HttpRequest request;
  std::vector<std::string> params;
};

using RouteHandler = boost::asio::awaitable<HttpResponse> (*)(RouteCall call);

}  // namespace halvex::api
