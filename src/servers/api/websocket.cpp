#include "servers/api/websocket.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> events_ws_handler(RouteCall call) {
  co_return ApiError::service_unavailable("the event session is not available yet").into_response();
}

}  // namespace halvex::api
