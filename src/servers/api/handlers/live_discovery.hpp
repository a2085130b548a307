#pragma once

// Live discovery: every socket of the socket directory probed at once, answered as VantleInfo
// records (GET /api/v1/discovery/vantles, /capability/{domain}, /type/{vantle_type}). Nothing is
// cached and the API state's discovery is not asked: each request scans the directory anew and
// sends every socket found there one "health.check".

#include "base/error_chain.hpp"
#include "servers/api/responses.hpp"
#include "servers/api/route_call.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api {

// How long one probe may take, connecting and answering together.
inline constexpr std::chrono::nanoseconds kLiveProbeLimit = std::chrono::seconds(5);

// The directory the live routes scan: HALVEX_SOCKET_DIR when set (even empty), else the runtime
// directory of the system paths.
std::string resolve_live_socket_dir();

// What a vantle that does not list its capabilities is taken to offer, from keywords of its
// lower-cased name; the first row of the keyword table with a keyword inside the name wins.
// ["vantle"] when none matches.
std::vector<std::string> infer_capabilities(std::string_view lower_name);
// The first capability of that row, "vantle" when none matches.
std::string infer_vantle_type(std::string_view lower_name);

// The name hint of a socket path: its file stem up to the first "-"; "unknown" without a stem.
std::string live_name_hint(std::string_view socket_path);

// The record for the "health.check" result `reply` of the vantle at `socket_path`; members of
// the reply that are absent or of another kind fall back to the hint and the guesses.
VantleInfo live_vantle_from_reply(const boost::json::value& reply, std::string_view socket_path);

// One JSON-RPC exchange on a fresh connection to `socket_path`, bounded by `limit` from the
// connect to the answer: the reply's result, or "Failed RPC to {path}" (caused by the connect or
// exchange failure), "RPC request timed out after {limit}", "RPC error {code}: {message}",
// "No result in RPC response".
boost::asio::awaitable<base::Result<boost::json::value>> live_rpc_call(
    std::string socket_path, std::string method, boost::json::value params,
    std::chrono::nanoseconds limit = kLiveProbeLimit);

// "health.check" on one socket, turned into its record.
boost::asio::awaitable<base::Result<VantleInfo>> probe_live_vantle(
    std::string socket_path, std::chrono::nanoseconds limit = kLiveProbeLimit);

// Every vantle that answers on a socket of `directory`, in the directory's listing order. The
// entries probed are those named "*.sock" (exact extension, UTF-8 names), owned by this user and
// not a Neural API server's; every probe runs as its own task at the same time, each with its
// own `limit`. Never fails: an unusable directory gives an empty list.
boost::asio::awaitable<std::vector<VantleInfo>> discover_live_vantles(
    std::string directory, std::chrono::nanoseconds limit = kLiveProbeLimit);

boost::asio::awaitable<HttpResponse> list_live_vantles_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> live_vantles_by_capability_handler(RouteCall call);
boost::asio::awaitable<HttpResponse> live_vantles_by_type_handler(RouteCall call);

}  // namespace halvex::api
