#pragma once

// GET /api/v1/vantles, /api/v1/vantles/list and /api/v1/vantles/discovered: the vantles the state's
// discovery finds, or those a socket probe finds when it fails.

#include "servers/api/router.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> discover_vantles_handler(RouteCall call);

}  // namespace halvex::api
