#include "servers/api/handlers/vantles.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> discover_vantles_handler(RouteCall call) {
  co_return ApiError::service_unavailable("discover_vantles_handler is not available yet")
      .into_response();
}

}  // namespace halvex::api
