#pragma once

// Live discovery: every socket of the socket directory probed at once, answered as VantleInfo
// records (GET /api/v1/discovery/vantles, /capability/{domain}, /type/{vantle_type}).

#include "servers/api/router.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> list_live_vantles_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> live_vantles_by_capability_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> live_vantles_by_type_handler(RouteCall call);

}  // namespace halvex::api
