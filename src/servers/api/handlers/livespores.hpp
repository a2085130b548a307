#pragma once

// GET /api/v1/livespores: the LiveSpore devices mounted under /media, /mnt and /run/media.

#include "servers/api/router.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> livespores_handler(RouteCall call);

}  // namespace halvex::api
