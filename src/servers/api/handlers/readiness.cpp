#include "servers/api/handlers/readiness.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> readiness_handler(RouteCall call) {
  co_return ApiError::service_unavailable("readiness_handler is not available yet").into_response();
}

}  // namespace halvex::api
