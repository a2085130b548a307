#pragma once

// Start-up discovery: finding the vantles that already run (they were started before this server
// or by another hand and never announced themselves), registering what they offer, and joining
// the endpoints the router knows to the providers the capability translations name. The serve
// sequence runs both once at start, the discovery sweep every 30 s; neither can fail.

#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_api_server {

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

// Scans the socket directories (or, serving over TCP alone, ports 9900–9919 of the bind host),
// probes every vantle socket except the server's own, registers each capability a vantle lists
// under its name and endpoint, and hands the vantle to the lifecycle registration.
boost::asio::awaitable<void> auto_discover_vantles(ServerHandle server);

// "capabilities.list" asked of the vantle at `address` ("host:port"): the capability names of
// the reply's result ("capabilities" list, or the result as a list); empty when nothing usable
// came back within the limits above. Never fails, logs nothing.
boost::asio::awaitable<std::vector<std::string>> probe_vantle_capabilities(std::string address);

// Registers again, with the endpoint the router knows, the translations of every provider that
// the router holds at a Unix socket or TCP endpoint; a provider whose first translation already
// names that endpoint is left alone.
boost::asio::awaitable<void> auto_announce_translation_providers(ServerHandle server);

}  // namespace halvex::neural_api_server
