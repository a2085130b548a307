#include "servers/api/handlers/capabilities.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> list_capabilities_handler(RouteCall call) {
  co_return ApiError::service_unavailable("list_capabilities_handler is not available yet")
      .into_response();
}

boost::asio::awaitable<HttpResponse> discover_capability_handler(RouteCall call) {
  co_return ApiError::service_unavailable("discover_capability_handler is not available yet")
      .into_response();
}

}  // namespace halvex::api
