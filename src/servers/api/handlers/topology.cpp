#include "servers/api/handlers/topology.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> topology_handler(RouteCall call) {
  co_return ApiError::service_unavailable("topology_handler is not available yet").into_response();
}

}  // namespace halvex::api
