#pragma once

// Routing to a vantle right after halvex started it: the vantle is asked what it provides and
// every capability it names is registered at the endpoint where it answered. And the plain
// question of what a vantle provides, for callers that use the answer themselves.

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_router {

class NeuralRouter;

// The source of every registration made after a spawn.
inline constexpr std::string_view kPostSpawnSource = "post-spawn";
// The host on which a vantle started with a TCP port is reached.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
// The limit of the "vantle.capabilities" question.
inline constexpr std::chrono::seconds kQueryCapabilitiesTimeout{5};

// Probes the just-started vantle (on 127.0.0.1:`tcp_port` when a port is given, else on
// `socket_path`) and registers each capability it names, in order, with the source
// "post-spawn" at that endpoint. Without a port and a path it does nothing; a probe that yields
// nothing registers nothing. Never fails.
boost::asio::awaitable<void> register_after_spawn(NeuralRouter& router, std::string vantle_name,
                                                  std::optional<std::string> socket_path,
                                                  std::optional<std::uint16_t> tcp_port);

// The capability names the vantle on `socket_path` answers to "vantle.capabilities" (the string
// elements of its result's "capabilities" array, in order; empty when there is no such array).
// Fails with "Failed to query capabilities from {vantle_name}" over the call's error when the
// call fails or takes more than 5 s.
boost::asio::awaitable<base::Result<std::vector<std::string>>> query_vantle_capabilities(
    std::string socket_path, std::string vantle_name);

}  // namespace halvex::neural_router
