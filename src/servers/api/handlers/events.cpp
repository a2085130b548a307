#include "servers/api/handlers/events.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> sse_events_handler(RouteCall call) {
  co_return ApiError::service_unavailable("the event stream is not available yet").into_response();
}

}  // namespace halvex::api
