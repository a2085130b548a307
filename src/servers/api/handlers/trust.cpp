#include "servers/api/handlers/trust.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> trust_identity_handler(RouteCall call) {
  co_return ApiError::service_unavailable("trust is not available yet").into_response();
}

boost::asio::awaitable<HttpResponse> trust_evaluate_handler(RouteCall call) {
  co_return ApiError::service_unavailable("trust is not available yet").into_response();
}

}  // namespace halvex::api
