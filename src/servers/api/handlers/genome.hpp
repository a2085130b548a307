#pragma once

// The genome store's routes: build, compose, create and self-replicate genomeBins, list, show,
// describe the download of, serve and verify the stored ones. Failures are bare status codes
// without a body.

#include "servers/api/genome_store.hpp"
#include "servers/api/route_call.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> create_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> compose_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> self_replicate_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> verify_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> list_genomes(RouteCall call);
boost::asio::awaitable<HttpResponse> download_genome(RouteCall call);
// The stored genome file itself, where the download descriptor's "url" points: its bytes as
// they lie in the store, as application/octet-stream with their content-length.
boost::asio::awaitable<HttpResponse> get_genome_data(RouteCall call);
boost::asio::awaitable<HttpResponse> build_genome(RouteCall call);
boost::asio::awaitable<HttpResponse> get_genome_info(RouteCall call);
boost::asio::awaitable<HttpResponse> verify_genome_file(RouteCall call);

// The same handlers over a store of the caller's choosing; the routes above use genome_state().
// The self-replicate handler also reads the executable at `executable` instead of the running
// one.
namespace genome_handlers {

boost::asio::awaitable<HttpResponse> create(GenomeState& store, HttpRequest request);
boost::asio::awaitable<HttpResponse> compose(GenomeState& store, HttpRequest request);
boost::asio::awaitable<HttpResponse> self_replicate(GenomeState& store,
                                                    std::filesystem::path executable);
boost::asio::awaitable<HttpResponse> verify(GenomeState& store, std::string id);
boost::asio::awaitable<HttpResponse> list(GenomeState& store);
boost::asio::awaitable<HttpResponse> download(GenomeState& store, std::string id);
boost::asio::awaitable<HttpResponse> data(GenomeState& store, std::string id);
boost::asio::awaitable<HttpResponse> build(GenomeState& store, HttpRequest request);
boost::asio::awaitable<HttpResponse> info(GenomeState& store, std::string id);
boost::asio::awaitable<HttpResponse> verify_file(HttpRequest request);

}  // namespace genome_handlers

}  // namespace halvex::api
