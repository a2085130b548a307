#pragma once

// GET /api/v1/capabilities and POST /api/v1/capabilities/discover: which capabilities the
// running vantles offer, and who provides one.

#include "servers/api/router.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> list_capabilities_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> discover_capability_handler(RouteCall call);

}  // namespace halvex::api
