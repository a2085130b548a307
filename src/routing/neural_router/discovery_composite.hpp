#pragma once

// Composite atomics: the Tower (a security provider plus a discovery provider, offered as
// "secure_http"), and the Nest and Node atomics built on it with a storage or a compute provider.

#include "base/error_chain.hpp"
#include "routing/neural_router/discovery_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvex::neural_router {

class NeuralRouter;

// One provider of `capability`: the learned choice among its registered providers (among those
// whose Unix socket is there, when several are registered and any is; one whose socket is gone is
// not healthy), else the vantle the capability-domain table names, found by name.
boost::asio::awaitable<base::Result<DiscoveredVantle>> discover_with_fallback_mapping(
    NeuralRouter& router, std::string capability);

// The Tower: capability "secure_http", vantles [security, discovery], calls go to the discovery
// provider.
boost::asio::awaitable<base::Result<DiscoveryResult>> discover_tower_atomic(NeuralRouter& router);

// The Tower plus a storage provider ("secure_storage"), calls go to the storage provider.
boost::asio::awaitable<base::Result<DiscoveryResult>> discover_nest_atomic(NeuralRouter& router);

// The Tower plus a compute provider ("secure_compute"), calls go to the compute provider.
boost::asio::awaitable<base::Result<DiscoveryResult>> discover_node_atomic(NeuralRouter& router);

}  // namespace halvex::neural_router
