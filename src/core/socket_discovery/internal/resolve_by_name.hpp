#pragma once

// The resolution of a vantle by name to a whole discovery answer: where it was found, its socket
// path, what that place said it offers, and its name.

#include "core/socket_discovery/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace halvex::core::socket_discovery {

// Where the vantle `name` listens. The cache ("vantle:<name>") first; then, the first answer
// winning: the environment hints, the runtime socket directory and the fallback directory
// (capability sockets connected, the vantle's own socket files taken when they exist), the
// manifests, the socket registry file, and the discovery registry. The winner is cached. None,
// after one WARN line, when nothing is found; a miss is not cached.
boost::asio::awaitable<std::optional<DiscoveryResult>> resolve_vantle(SocketDiscovery engine,
                                                                      std::string name);

}  // namespace halvex::core::socket_discovery
