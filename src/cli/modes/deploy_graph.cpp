#include "cli/modes/deploy_graph.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "graph/graph_documents/graph_definition.hpp"
#include "graph/graph_documents/loader.hpp"
#include "graph/graph_documents/validation.hpp"
#include "graph/neural_graph/parsing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace halvex::cli::modes {

namespace {

// The two document shapes as the text's root shows them: a neural graph's nodes stand in a root
// `nodes` array, a deployment graph's in a `nodes` member of its `graph` table.
struct DocumentShape {
  bool root_nodes = false;
  bool graph_nodes = false;
};

DocumentShape shape_of(std::string_view text) {
  const auto shape = [](const toml::table& root) {
    const toml::table* graph = root.get_as<toml::table>("graph");
    return DocumentShape{root.get_as<toml::array>("nodes") != nullptr,
                         graph != nullptr && graph->contains("nodes")};
  };
#if TOML_EXCEPTIONS
  try {
    return shape(toml::parse(text));
  } catch (const toml::parse_error&) {
    return {};
  }
#else
  const toml::parse_result root = toml::parse(text);
  return root ? shape(root.table()) : DocumentShape{};
#endif
}

// Whether the loader's refusal to read a deployment graph's text was one of its ids: the graph's
// id or a node's, which the reader checks as it reads them. Any other reading failure means the
// nodes were written for the neural reader's conversion (an id without a name, say).
bool refused_at_an_id(std::string_view text) {
  auto definition = graph_documents::parse_graph_definition_text(text);
  if (definition) return false;
  const std::vector<std::string>& path = definition.error().key_path;
  const bool graph_id = path.size() == 2 && path[0] == "graph" && path[1] == "id";
  const bool node_id =
      path.size() == 4 && path[0] == "graph" && path[1] == "nodes" && path[3] == "id";
  return graph_id || node_id;
}

// The deployment graph loader's attempt: the graph, or the error that must end the load, or
// neither when the neural reader should try. The integrity refusal ends every load; a document in
// the deployment shape that the loader refuses for its structure (a cycle, a missing or repeated
// node, a malformed capability, an id against the id rules) ends it too, since the neural reader
// checks none of that and would pass a graph no run can follow.
struct DeploymentAttempt {
  std::optional<graph_documents::DeploymentGraph> graph;
  std::optional<graph_documents::GraphError> final_error;
};

DeploymentAttempt try_deployment_graph(const std::filesystem::path& path,
                                       bool skip_signature_check) {
  auto text = base::read_utf8_file(path.native());
  if (!text) return {};
  const DocumentShape shape = shape_of(*text);
  if (shape.root_nodes) return {};
  const graph_documents::GraphLoader loader{graph_documents::known_capability_namespaces(),
                                            skip_signature_check};
  auto graph = loader.load_file(*text, path);
  if (graph) return {std::move(*graph), std::nullopt};
  using Kind = graph_documents::GraphError::Kind;
  const Kind kind = graph.error().kind();
  const bool final = kind == Kind::Integrity ||
                     (shape.graph_nodes && (kind != Kind::Parse || refused_at_an_id(*text)));
  if (final) return {std::nullopt, std::move(graph.error())};
  return {};
}

}  // namespace

base::Result<DeployGraphSummary> load_deploy_graph(const std::filesystem::path& path,
                                                   bool skip_signature_check) {
  const auto log = base::module_logger(base::log_targets::kModesDeploy);
  DeploymentAttempt first = try_deployment_graph(path, skip_signature_check);
  if (first.final_error) return base::ErrorChain::because(first.final_error->message());
  if (first.graph) {
    log->debug("Loaded as DeploymentGraph format");
    return summarize_deployment_graph(*first.graph);
  }

  auto graph = neural_graph::load_neural_graph_file(path);
  if (!graph) {
    return std::move(graph).error().context(fmt::format("Failed to load graph: {}", path.string()));
  }
  log->debug("Loaded as neural_graph format");
  return summarize_neural_graph(*graph);
}

DeployGraphSummary summarize_deployment_graph(const graph_documents::DeploymentGraph& graph) {
  DeployGraphSummary summary;
  summary.graph_id = graph.id;
  const auto ordered = graph.topological_order();
  summary.nodes.reserve(ordered.size());
  for (const graph_documents::DeploymentGraphNode* node : ordered) {
    std::string capability = node->capability.value_or(std::string(kNoCapability));
    // A node whose capability is literally the placeholder provides nothing, like one without.
    if (capability != kNoCapability) summary.provided_capabilities.push_back(capability);
    summary.nodes.push_back({node->id, std::move(capability)});
    summary.consumed_capabilities.insert(summary.consumed_capabilities.end(),
                                         node->operation_dependencies.begin(),
                                         node->operation_dependencies.end());
  }
  summary.node_count = graph.nodes.size();
  return summary;
}

DeployGraphSummary summarize_neural_graph(const neural_graph::Graph& graph) {
  DeployGraphSummary summary;
  summary.graph_id = graph.id;
  summary.nodes.reserve(graph.nodes.size());
  for (const neural_graph::GraphNode& node : graph.nodes) {
    summary.nodes.push_back({node.id, node.capabilities.empty() ? std::string(kNoCapability)
                                                                : node.capabilities.front()});
    summary.provided_capabilities.insert(summary.provided_capabilities.end(),
                                         node.capabilities.begin(), node.capabilities.end());
  }
  summary.node_count = graph.nodes.size();
  return summary;
}

void check_consumed_capabilities(const DeployGraphSummary& summary) {
  if (summary.consumed_capabilities.empty()) return;
  const std::unordered_set<std::string> provided(summary.provided_capabilities.begin(),
                                                 summary.provided_capabilities.end());
  std::vector<std::string> missing;
  for (const std::string& capability : summary.consumed_capabilities) {
    if (!provided.contains(capability)) missing.push_back(capability);
  }
  const auto log = base::module_logger(base::log_targets::kModesDeploy);
  if (!missing.empty()) {
    log->warn(
        "⚠️  {} consumed capabilities not provided by graph nodes (may be satisfied by "
        "external "
        "vantles at runtime): {}",
        missing.size(), fmt::join(missing, ", "));
    return;
  }
  log->info("✅ All {} consumed capabilities satisfied within graph",
            summary.consumed_capabilities.size());
}

}  // namespace halvex::cli::modes
