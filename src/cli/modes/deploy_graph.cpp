#include "cli/modes/deploy_graph.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_graph/parsing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <unordered_set>

namespace halvex::cli::modes {

base::Result<DeployGraphSummary> load_deploy_graph(const std::filesystem::path& path,
                                                   bool /*skip_signature_check*/) {
  auto graph = neural_graph::load_neural_graph_file(path);
  if (!graph) {
    return std::move(graph).error().context(fmt::format("Failed to load graph: {}", path.string()));
  }
  base::module_logger(base::log_targets::kModesDeploy)->debug("Loaded as neural_graph format");
  return summarize_neural_graph(*graph);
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
