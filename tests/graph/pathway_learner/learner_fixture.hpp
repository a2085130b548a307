/*
 * Builds the inputs the rule tests feed in and unpacks what they get back. make_nodes turns short
 * field lists into graph nodes, ran fills the summary a test stores under a node's id, and
 * kinds_of reduces suggestions to their payloads for comparison.
 */
#pragma once

// Small node tables and run summaries for the learner's rules.

#include "graph/pathway_learner/pathway_learner.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvex::pathway_learner::testing {

// Tests fill this with designated initializers, which must follow declaration order, so reordering
// members breaks tables that name several.
struct NodeFields {
  std::string id;
  std::optional<std::string> vantle{};
  std::vector<std::string> depends_on{};
  std::optional<std::uint64_t> cost_estimate_ms{};
  std::vector<std::string> operation_dependencies{};
};

inline graph_documents::DeploymentGraphNode make_node(NodeFields fields) {
  graph_documents::DeploymentGraphNode node;
  // The id is needed twice, here and as the name, so it is copied rather than moved.
  node.id = fields.id;
  node.name = fields.id;
  node.config.vantle = std::move(fields.vantle);
  node.depends_on = std::move(fields.depends_on);
  node.cost_estimate_ms = fields.cost_estimate_ms;
  node.operation_dependencies = std::move(fields.operation_dependencies);
  return node;
}

inline std::vector<graph_documents::DeploymentGraphNode> make_nodes(
    std::vector<NodeFields> fields_list) {
  std::vector<graph_documents::DeploymentGraphNode> nodes;
  for (auto& fields : fields_list) nodes.push_back(make_node(std::move(fields)));
  return nodes;
}

// The summary of `runs` runs averaging `mean_ms`, `successes` of them successful (all by default).
inline NodeStats ran(double mean_ms, std::uint64_t runs = 1,
                     std::optional<std::uint64_t> successes = std::nullopt) {
  const std::uint64_t ok = successes.value_or(runs);
  // With 0 runs the rate is set to 0 instead of dividing by zero, yet the mean is kept: ran(10, 0)
  // has avg_duration_ms 10 and sample_count 0.
  return NodeStats{.sample_count = runs,
                   .success_count = ok,
                   .avg_duration_ms = mean_ms,
                   .success_rate = runs == 0 ? 0.0 : static_cast<double>(ok) / runs};
}

template <typename Kind>
std::vector<Kind> kinds_of(const std::vector<OptimizationSuggestion>& suggestions) {
  std::vector<Kind> out;
  // std::get throws std::bad_variant_access on a suggestion of another kind, so a stray one fails
  // the test instead of being skipped.
  for (const auto& s : suggestions) out.push_back(std::get<Kind>(s.optimization.value));
  return out;
}

}  // namespace halvex::pathway_learner::testing
