#include "servers/api/handlers/live_discovery.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> list_live_vantles_handler(RouteCall call) {
  co_return ApiError::service_unavailable("list_live_vantles_handler is not available yet")
      .into_response();
}

boost::asio::awaitable<HttpResponse> live_vantles_by_capability_handler(RouteCall call) {
  co_return ApiError::service_unavailable("live_vantles_by_capability_handler is not available yet")
      .into_response();
}

boost::asio::awaitable<HttpResponse> live_vantles_by_type_handler(RouteCall call) {
  co_return ApiError::service_unavailable("live_vantles_by_type_handler is not available yet")
      .into_response();
}

}  // namespace halvex::api
