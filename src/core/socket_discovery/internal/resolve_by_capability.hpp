#pragma once

// The resolution of a capability to a provider that is reachable now.

#include "core/socket_discovery/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace halvex::core::socket_discovery {

// Where a provider of `capability` is reachable. The cache ("capability:<capability>") first;
// then, the first answer winning: a live socket "<capability>.sock" (runtime socket directory,
// then fallback directory; no name, no capabilities), the capability's default provider
// resolved by name (skipped while HALVEX_STRICT_DISCOVERY is set), and the discovery registry's
// "capability.discover" (source Registry, capabilities = the one capability, the provider's name
// when the answer gives one). The winner is cached. None, after one WARN line naming the
// variable "<CAPABILITY>_SOCKET", when nothing is found; a miss is not cached.
boost::asio::awaitable<std::optional<DiscoveryResult>> discover_capability(SocketDiscovery engine,
                                                                           std::string capability);

}  // namespace halvex::core::socket_discovery
