#pragma once

// Start-up discovery: finding the vantles that already run (they were started before this server
// or by another hand and never announced themselves), registering what they offer in the router,
// and handing each to lifecycle supervision. The serve sequence runs it once at start, the
// discovery sweep every 30 s, and "topology.rescan" when asked; it cannot fail.

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_router {

class NeuralRouter;

// Sources recorded with what the scans register.
inline constexpr std::string_view kAutoDiscoverySource = "auto-discovery";
inline constexpr std::string_view kTcpDiscoverySource = "tcp-discovery";
// The TCP ports scanned when the server serves over TCP alone: 9900 to 9919.
inline constexpr std::uint16_t kFirstDiscoveryPort = 9900;
inline constexpr std::uint16_t kDiscoveryPortCount = 20;
// Limits of one TCP capability probe.
inline constexpr std::chrono::milliseconds kTcpProbeConnectLimit{500};
inline constexpr std::chrono::seconds kTcpProbeReplyLimit{2};
inline constexpr std::size_t kTcpProbeReplyBuffer = 8192;

// Hands a vantle found running to lifecycle supervision exactly as a "lifecycle.register"
// request with `params` ({"name", "socket_path" and, when its executable is found,
// "binary_path"}). It has the shape of the handler families' lifecycle registration seam, which
// the server binds to the lifecycle handlers.
using FoundVantleRegistration =
    std::function<boost::asio::awaitable<base::Result<boost::json::value>>(boost::json::object)>;

// Where a discovery run looks: the socket directories, passing over the gate's own sockets
// (host::may_be_vantle_socket) and, with a warning naming its owner, another user's, or, for a
// server that serves over TCP alone, ports 9900–9919 of the bind host.
struct DiscoveryScope {
  bool tcp_only = false;
};

// Scans `scope`, probes every vantle socket (or port) found, registers each capability a vantle
// lists under its name and endpoint, and hands the vantle to `register_found`. Without one the
// capabilities are still registered and the lifecycle registration is logged as skipped.
boost::asio::awaitable<void> auto_discover_vantles(NeuralRouter& router, DiscoveryScope scope,
                                                   FoundVantleRegistration register_found);

// "capabilities.list" asked of the vantle at `address` ("host:port"): the capability names of
// the reply's result ("capabilities" list, or the result as a list); empty when nothing usable
// came back within the limits above. Never fails, logs nothing.
boost::asio::awaitable<std::vector<std::string>> probe_vantle_capabilities(std::string address);

}  // namespace halvex::neural_router
