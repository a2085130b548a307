#pragma once

// The genome store's routes: build, compose, create and self-replicate genomeBins, list, show,
// download and verify the stored ones.

#include "servers/api/router.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> create_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> compose_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> self_replicate_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> verify_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> list_genomes(RouteCall call);
boost::asio::awaitable<HttpResponse> download_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> build_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> get_genome_info(RouteCall call);
boost::asio::awaitable<HttpResponse> verify_genome_file(RouteCall call);

}  // namespace halvex::api
