#pragma once

// The start-up steps of the serve sequence that refill the server's routing knowledge before any
// connection is served: translations, the registry persisted by the previous run, graph
// pre-registration, the graph inventory and the coordination key. Each step is awaited to its
// end by the serve task, reports its own trouble in the log and never stops the server.

#include "routing/capability_translation/graph_translations.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace halvex::neural_api_server {

// The operator's capability registry file, relative to the graphs directory (joined as it is,
// not normalised).
inline constexpr std::string_view kCapabilityRegistryConfig = "../config/capability_registry.toml";
// The source of the providers registered from that file's `domains` table.
inline constexpr std::string_view kConfigRegistrySource = "config_registry";
// The source of the capabilities that graph nodes declare for their vantles.
inline constexpr std::string_view kGraphBootstrapSource = "graph-bootstrap";

// The capability whose provider holds the coordination key, and what it is asked.
inline constexpr std::string_view kCoordinationSignCapability = "crypto.sign";
inline constexpr std::string_view kDerivePublicKeyMethod = "crypto.derive_public_key";
inline constexpr std::string_view kCoordinationPurpose = "coordination";

// What the graph translation loader needs of the server: its family, its TCP-only switch, its
// translation registry and its router.
capability_translation::GraphTranslationTarget graph_translation_target(const ServerHandle& server);

// Fills the server's translation registry: the family's defaults, then the capability registry
// file beside the graphs directory (its translations, and its `domains` table registered as
// providers in the router), then the translations the bootstrap graph declares (the graphs
// directory's file, else the built-in copy) and those of every other graph file there.
boost::asio::awaitable<void> load_startup_translations(ServerHandle server);

// Registers again what the previous run persisted to "capability-registry.json" in the first
// socket directory candidate (source "persisted"). Nothing happens without a candidate.
boost::asio::awaitable<void> load_persisted(ServerHandle server);

// Registers, at the expected socket of each graph node's vantle, the capabilities the node lists
// and the semantic names it provides, for every graph file of the graphs directory (source
// "graph-bootstrap"), whether or not the vantle runs.
boost::asio::awaitable<void> preregister_graph_capabilities(ServerHandle server);

// Reports the graphs available and the size of the route table. The graph count needs the graph
// listing (and its loader); until it exists that half is logged as skipped and only the route
// table is reported.
boost::asio::awaitable<void> log_graph_inventory(ServerHandle server);

// Asks the first "crypto.sign" provider, when it is on a Unix socket, for the public key of its
// coordination-purpose key and caches it in `coordination_public_key`. Every failure is one log
// line and leaves the cached key as it was.
boost::asio::awaitable<void> derive_coordination_key(ServerHandle server);

}  // namespace halvex::neural_api_server
