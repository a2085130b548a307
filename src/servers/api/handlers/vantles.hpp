#pragma once

// GET /api/v1/vantles, /api/v1/vantles/list and /api/v1/vantles/discovered: the vantles the state's
// discovery finds, or those a socket probe finds when it fails.
//
// The reply is {"vantles":[...],"count":n,"mode":m}, each vantle written by
// serialize_discovered_vantle. m says where the list came from: "live" (the discovery answered,
// even with nothing), "live_failed" (it failed and the API is not standalone: the list is empty),
// "socket_probe" (it failed, the API is standalone, and every socket of the runtime directory was
// asked for its "health", one after another, 2 s each). Every outcome is a 200.

#include "servers/api/route_call.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> discover_vantles_handler(RouteCall call);

}  // namespace halvex::api
