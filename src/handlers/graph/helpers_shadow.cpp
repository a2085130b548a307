/*
 * Reads graph text as a deployment graph, converting it from the neural form when the definition
 * reader refuses it, and separately checks neural nodes against a fixed list of capability
 * domains. The conversion copies the graph's fields, maps its coordination word to a mode and
 * converts the nodes in order. The domain check works on neural nodes, not on converted ones, and
 * gathers every refused node into one error instead of stopping at the first.
 */
#include "handlers/graph/helpers_shadow.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/graph_documents/graph_definition.hpp"
#include "graph/neural_graph/parsing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace halvex::graph_handlers {

namespace gd = graph_documents;
using base::ErrorChain;

namespace {

// The capability domains a vellix-boundary graph may work in; compared exactly, case included.
constexpr std::array<std::string_view, 11> kVellixDomains = {
    "relay",   "graph",    "crypto",   "defense",       "content",      "network",
    "security", "presence", "discovery", "orchestration", "communication"};

// The array's size is written out, so it must change together with its entries: a size larger than
// the list would leave empty views at the end, and an empty domain would then match.
bool is_vellix_domain(std::string_view domain) {
  return std::find(kVellixDomains.begin(), kVellixDomains.end(), domain) != kVellixDomains.end();
}

// A converted neural graph keeps only the coordination words the deployment form knows, read
// without regard to ASCII case; any other word runs sequentially.
gd::CoordinationMode coordination_of(const std::optional<std::string>& text) {
  if (!text) return gd::CoordinationMode::sequential;
  std::string lower = *text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (lower == "parallel") return gd::CoordinationMode::parallel;
  if (lower == "conditional_dag") return gd::CoordinationMode::conditional_dag;
  if (lower == "pipeline") return gd::CoordinationMode::pipeline;
  if (lower == "continuous") return gd::CoordinationMode::continuous;
  return gd::CoordinationMode::sequential;
}

gd::DeploymentGraph converted(const neural_graph::Graph& graph) {
  gd::GraphDefinition definition;
  // A truthy result means the id is malformed; the graph then takes the default id and still
  // converts.
  definition.id = gd::graph_id_format_error(graph.id) ? gd::default_graph_id() : graph.id;
  definition.name = graph.description;
  definition.version = graph.version;
  definition.description = graph.description;
  definition.metadata.genetics_tier = graph.genetics_tier;
  definition.metadata.composition_model = graph.composition_model;
  definition.coordination = coordination_of(graph.coordination);
  definition.env.insert(graph.env.begin(), graph.env.end());
  for (std::size_t index = 0; index < graph.nodes.size(); ++index) {
    // The index is the node's position from 0, handed over along with the node's own data.
    definition.nodes.push_back(graph.nodes[index].to_deployment_node(index));
  }
  return gd::DeploymentGraph(std::move(definition));
}

}  // namespace

base::Result<gd::DeploymentGraph> parse_deployment_graph(std::string_view text,
                                                         std::string_view name) {
  // A text that reads as a definition is returned without trying the neural reader. If it does
  // not, the reason is discarded and the neural reader's error is the one reported.
  if (auto definition = gd::parse_graph_definition_text(text)) {
    return gd::DeploymentGraph(std::move(*definition));
  }
  auto neural = neural_graph::parse_neural_graph_toml(text);
  if (!neural) {
    return std::move(neural).error().context(
        fmt::format("Failed to parse graph '{}' as either DeploymentGraph or neural Graph", name));
  }
  return converted(*neural);
}

base::Result<void> validate_vellix_composition(std::span<const neural_graph::GraphNode> nodes) {
  std::vector<std::string> violations;
  for (const neural_graph::GraphNode& node : nodes) {
    // These views point into the node's own strings, so they are valid while the caller's nodes
    // are; the message below copies what it needs.
    std::vector<std::string_view> domains;
    // The selector capability is not cut at a dot: "crypto.sign" here matches no allowed domain,
    // whereas the same text in the capability list counts as "crypto".
    if (node.vantle && node.vantle->by_capability) domains.emplace_back(*node.vantle->by_capability);
    for (const std::string& capability : node.capabilities) {
      const std::string_view whole(capability);
      // Without a dot, find returns npos and substr keeps the whole text: "crypto.sign" gives
      // "crypto" and "relay" stays "relay".
      domains.push_back(whole.substr(0, whole.find('.')));
    }
    // One allowed domain is enough, so a node with "storage" and "crypto" passes while one with
    // "storage" alone is refused. A node with no domains passes too.
    if (domains.empty() || std::any_of(domains.begin(), domains.end(), is_vellix_domain)) continue;
    std::string listed;
    for (const std::string_view domain : domains) {
      if (!listed.empty()) listed.append(", ");
      listed.append(base::debug_quoted(domain));
    }
    violations.push_back(fmt::format(
        "node '{}' has domains [{}] — not permitted on vellix boundary", node.id, listed));
  }
  // Violations appear in node order, each on its own line under the heading. An empty span has
  // none and succeeds, logging 0 nodes.
  if (!violations.empty()) {
    std::string message = "Vellix composition validation failed:";
    for (const std::string& violation : violations) message.append("\n  - ").append(violation);
    return ErrorChain::because(std::move(message));
  }
  base::module_logger(base::log_targets::kHandlersGraph)
      ->info("✅ Vellix validation passed: {} nodes, all boundary-appropriate", nodes.size());
  return {};
}

}  // namespace halvex::graph_handlers
