#include "servers/api/handlers/livespores.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> livespores_handler(RouteCall call) {
  co_return ApiError::service_unavailable("livespores_handler is not available yet")
      .into_response();
}

}  // namespace halvex::api
