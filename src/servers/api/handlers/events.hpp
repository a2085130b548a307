#pragma once

// GET /api/v1/events/stream: graph events and changes among the running vantles as server-sent
// events.

#include "servers/api/route_call.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> sse_events_handler(RouteCall call);

}  // namespace halvex::api
