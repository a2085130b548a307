#pragma once

// The Neural API server's place in the ecosystem at start-up: it registers its own capabilities
// with its router, and it connects to the Roduv Ozuvuz (the family's security provider and
// network provider vantles), moving the ecosystem from generation 0 to generation 1.

#include "base/error_chain.hpp"
#include "base/guarded.hpp"
#include "ecosystem_bootstrap/mode.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_router {
class NeuralRouter;
}  // namespace halvex::neural_router

namespace halvex::ecosystem_bootstrap {

// The capabilities the server provides itself, in the order they are registered.
inline constexpr std::array<std::string_view, 5> kOwnCapabilities = {
    "vantle.germination", "vantle.terraria", "ecosystem.coordination", "ecosystem.nucleation",
    "graph.execution"};

// The server's current mode, shared with its handlers.
using SharedOperatingMode = std::shared_ptr<base::Guarded<OperatingMode>>;

// Registers the server as "halvex-<family>" for each of kOwnCapabilities, one after the other,
// with the source "bootstrap" or "coordinated" after the current mode. The endpoint is the Unix
// socket `socket_path`, or, when `tcp_port` is given (the server serves over TCP alone),
// HALVEX_BIND_ADDRESS (else 127.0.0.1) with that port. Never fails.
boost::asio::awaitable<void> register_own_capabilities(
    std::string family_id, std::shared_ptr<neural_router::NeuralRouter> router,
    std::filesystem::path socket_path, SharedOperatingMode operating_mode,
    std::optional<std::uint16_t> tcp_port);

// How long the connection waits for the Roduv Ozuvuz sockets to appear and how often it looks.
// The server always uses the defaults.
struct TowerWaitOptions {
  std::chrono::milliseconds wait_limit{30'000};
  std::chrono::milliseconds look_interval{500};
};

// The request limit of the tunnel request.
inline constexpr std::chrono::seconds kTunnelRequestTimeout{10};

// Waits until the sockets of the family's security and network providers both exist, checks
// the health of each (a failure is warned about) and asks the security provider for a local
// zrqn tunnel (a failure is logged at debug level). Fails only when the sockets do not both
// appear within the wait limit: "Roduv Ozuvuz did not become available within 30s. Ensure
// <security> and <network> vantles are running for bootstrap."
boost::asio::awaitable<base::Result<void>> connect_tower_atomic(std::string family_id,
                                                                TowerWaitOptions options = {});

}  // namespace halvex::ecosystem_bootstrap
