#pragma once

// The genome distribution's routes: its manifest, a vantle's latest version, checksums, the
// binaries themselves, and the refresh of a LiveSpore from it.

#include "servers/api/route_call.hpp"

namespace halvex::api {

boost::asio::awaitable<HttpResponse> dist_manifest_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> dist_latest_version_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> dist_checksum_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> download_vantle_binary(RouteCall call);
boost::asio::awaitable<HttpResponse> update_livespore(RouteCall call);

}  // namespace halvex::api
