#include "servers/api/handlers/genome.hpp"

#include "servers/api/api_error.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> create_genome(RouteCall call) {
  co_return ApiError::service_unavailable("create_genome is not available yet").into_response();
}

boost::asio::awaitable<HttpResponse> compose_genome(RouteCall call) {
  co_return ApiError::service_unavailable("compose_genome is not available yet").into_response();
}

boost::asio::awaitable<HttpResponse> self_replicate_genome(RouteCall call) {
  co_return ApiError::service_unavailable("self_replicate_genome is not available yet")
      .into_response();
}

boost::asio::awaitable<HttpResponse> verify_genome(RouteCall call) {
  co_return ApiError::service_unavailable("verify_genome is not available yet").into_response();
}

boost::asio::awaitable<HttpResponse> list_genomes(RouteCall call) {
  co_return ApiError::service_unavailable("list_genomes is not available yet").into_response();
}

boost::asio::awaitable<HttpResponse> download_genome(RouteCall call) {
  co_return ApiError::service_unavailable("download_genome is not available yet").into_response();
}

boost::asio::awaitable<HttpResponse> build_genome(RouteCall call) {
  co_return ApiError::service_unavailable("build_genome is not available yet").into_response();
}

boost::asio::awaitable<HttpResponse> get_genome_info(RouteCall call) {
  co_return ApiError::service_unavailable("get_genome_info is not available yet").into_response();
}

boost::asio::awaitable<HttpResponse> verify_genome_file(RouteCall call) {
  co_return ApiError::service_unavailable("verify_genome_file is not available yet")
      .into_response();
}

}  // namespace halvex::api
