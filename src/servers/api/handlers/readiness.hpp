#pragma once

// GET /api/v1/health/ready: whether the API has vantles to serve (always ready standalone).

#include "servers/api/route_call.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> readiness_handler(RouteCall call);

}  // namespace halvex::api
