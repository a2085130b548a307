#include "servers/api/handlers/genome_dist.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> dist_manifest_handler(RouteCall call) {
  co_return ApiError::service_unavailable("dist_manifest_handler is not available yet")
      .into_response();
}

boost::asio::awaitable<HttpResponse> dist_latest_version_handler(RouteCall call) {
  co_return ApiError::service_unavailable("dist_latest_version_handler is not available yet")
      .into_response();
}

boost::asio::awaitable<HttpResponse> dist_checksum_handler(RouteCall call) {
  co_return ApiError::service_unavailable("dist_checksum_handler is not available yet")
      .into_response();
}

boost::asio::awaitable<HttpResponse> download_vantle_binary(RouteCall call) {
  co_return ApiError::service_unavailable("download_vantle_binary is not available yet")
      .into_response();
}

boost::asio::awaitable<HttpResponse> update_livespore(RouteCall call) {
  co_return ApiError::service_unavailable("update_livespore is not available yet").into_response();
}

}  // namespace halvex::api
