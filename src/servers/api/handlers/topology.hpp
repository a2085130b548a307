#pragma once

// GET /api/v1/topology: the vantles as nodes, their connections with measured latencies, and
// the health of the whole.

#include "servers/api/router.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> topology_handler(RouteCall call);

}  // namespace halvex::api
