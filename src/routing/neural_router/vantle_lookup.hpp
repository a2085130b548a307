#pragma once

// Finding a vantle by its name when no registry entry names its endpoint, and deciding whether
// the vantle at an endpoint is alive.

#include "base/error_chain.hpp"
#include "routing/neural_router/discovery_types.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvex::neural_router {

class NeuralRouter;

// Where the family's vantle sockets are placed when no runtime directory is known.
inline constexpr std::string_view kVellixRunDir = "/run/vellix";

// The limit of each "health.check" attempt, and of the whole check.
inline constexpr std::chrono::seconds kHealthCheckRequestTimeout{2};
inline constexpr std::chrono::seconds kHealthCheckDeadline{3};

// The vantle `name` as the router's discovery cache knows it, else the first socket file that
// exists of "{name}-{family}.sock" and "{name}.sock" in HALVEX_SOCKET_DIR, else /run/vellix
// (created when missing), and the vantle's default socket path (its {NAME}_SOCKET variable or the
// runtime directory); a file at a derived name counts only when it is this user's or root's
// (host::usable_derived_socket), the one {NAME}_SOCKET names whoever's it is. A found
// socket is cached (discovery_cache.hpp) and answered from there, for the cache's lifetime,
// while it is still there by the same rule (one stat); nothing is connected. Fails with
// "Vantle '{name}' not found: tried {suffixed} and {unsuffixed}" when no candidate exists.
boost::asio::awaitable<base::Result<DiscoveredVantle>> discover_vantle_by_name(NeuralRouter& router,
                                                                               std::string name);

// The same lookup with the vellix directory given in place of /run/vellix.
boost::asio::awaitable<base::Result<DiscoveredVantle>> discover_vantle_by_name_in(
    NeuralRouter& router, std::string name, std::filesystem::path vellix_dir);

// True when the vantle at `endpoint` answers "health.check" (any result value counts), first
// over plain JSON-RPC and, when that fails, once through the zrqn secure channel; each attempt
// has 2 s and the whole check 3 s. Every failure is false; it never fails and logs nothing of
// its own.
boost::asio::awaitable<bool> health_check_vantle(types::TransportEndpoint endpoint);

}  // namespace halvex::neural_router
