#pragma once

// GET /api/v1/events/ws: subscriptions to graph events over a WebSocket JSON-RPC session.

#include "servers/api/route_call.hpp"

namespace halvex::api {

// Checks the upgrade request and answers 101 with the accept key and the session to run once
// the transport has taken the connection over; a request that is no WebSocket upgrade gets the
// refusal of its kind (405, 400 or 426 with a plain-text body).
boost::asio::awaitable<HttpResponse> events_ws_handler(RouteCall call);

}  // namespace halvex::api
