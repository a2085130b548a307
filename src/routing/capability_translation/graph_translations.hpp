#pragma once

// Translations that a deployment graph declares node by node: the capability categories the
// router should send to the node's vantle, and the semantic methods that vantle answers under
// its own method names, optionally with a renaming of parameters.

#include "routing/capability_translation/registry.hpp"
#include "types/endpoint.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::capability_translation {

// Sources recorded with the categories a graph registers in the router.
inline constexpr std::string_view kGraphTranslationSource = "graph_translation";
inline constexpr std::string_view kGraphTranslationTcpSource = "graph_translation_tcp";
// The first TCP port given to categories when the server listens on TCP only.
inline constexpr std::uint16_t kGraphTcpBasePort = 9900;

// Which vantle a node addresses.
struct VantleSelector {
  std::optional<std::string> by_capability;
  std::optional<std::string> by_name;
};

// What one graph node declares about its provider, under the node's document keys. An optional
// member is absent when the document omits it, which is not the same as present but empty.
struct DeclaringNode {
  std::string id;
  std::vector<std::string> capabilities;
  std::optional<VantleSelector> vantle;
  // The node operation's "params"; absent when the node has no operation.
  std::optional<boost::json::object> operation_params;
  // semantic name → the provider's method name
  std::optional<std::map<std::string, std::string>> capabilities_provided;
  // semantic name → (semantic parameter name → the provider's parameter name)
  std::optional<std::map<std::string, ParamMappings>> parameter_mappings;
};

// The declarations of one graph, its nodes in document order.
struct DeclaringGraph {
  std::string id;
  std::vector<DeclaringNode> nodes;
};

// The router's registration of a capability category for a vantle.
class CapabilityRouter {
 public:
  virtual ~CapabilityRouter() = default;
  virtual boost::asio::awaitable<void> register_capability(std::string capability,
                                                           std::string vantle_name,
                                                           types::TransportEndpoint endpoint,
                                                           std::string source) = 0;
  // The registrations in order, as register_capability one after the other would make them; a
  // router that can registers them as one batch, with one copy of its registry.
  virtual boost::asio::awaitable<void> register_capabilities(
      std::vector<types::CapabilityRegistration> registrations);
};

// What the loader takes from the server: its family, its TCP-only switch, its translation
// registry and its router.
struct GraphTranslationTarget {
  std::string family_id;
  bool tcp_only = false;
  std::shared_ptr<SharedTranslationRegistry> registry;
  std::shared_ptr<CapabilityRouter> router;
};

// The node's family: its operation's string parameter "family_id" unless that is the
// "${FAMILY_ID}" placeholder; otherwise the server's family.
std::string node_family_id(const GraphTranslationTarget& target, const DeclaringNode& node);

// Registers the graph's categories with the router and its translations with the registry.
// Never fails; a node whose provider cannot be named contributes nothing.
boost::asio::awaitable<void> load_translations_from_graph(GraphTranslationTarget target,
                                                          DeclaringGraph graph);

namespace graph_translations_testing {
// Restarts the process-wide TCP port sequence at its base, so that tests sharing a process
// see the same ports.
void reset_tcp_port_counter();
}  // namespace graph_translations_testing

}  // namespace halvex::capability_translation
