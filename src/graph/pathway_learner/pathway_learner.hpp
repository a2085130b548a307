#pragma once

// Optimisation suggestions for a deployment graph, drawn from the graph's nodes and the recorded
// runs of those nodes. Each rule is a pure function of the node list (document order) and the
// run summaries by node id: it never fails and returns its suggestions, possibly none, in the
// order described at each rule. Joining the rules' lists and ranking them is the caller's work.

#include "graph/graph_documents/deployment_node.hpp"
#include "graph/pathway_learner/execution_summary.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace halvex::pathway_learner {

// Run summaries by node id; a node that never ran has no entry.
using NodeStatsById = std::unordered_map<std::string, NodeStats>;

using Nodes = std::span<const graph_documents::DeploymentGraphNode>;

// What a suggestion proposes to change, one alternative per rule.
struct OptimizationKind {
  // Run two nodes with no dependency between them at the same time.
  struct Parallelize {
    std::string node_a;
    std::string node_b;
    friend bool operator==(const Parallelize&, const Parallelize&) = default;
  };
  // Start a slow vantle before the graph first needs it.
  struct Prewarm {
    std::string vantle;
    friend bool operator==(const Prewarm&, const Prewarm&) = default;
  };
  // Send the calls of several nodes to one vantle together; `nodes` in document order.
  struct Batch {
    std::string vantle;
    std::vector<std::string> nodes;
    friend bool operator==(const Batch&, const Batch&) = default;
  };
  // Keep the result of a node whose runs depend on no operation.
  struct Cache {
    std::string node_id;
    friend bool operator==(const Cache&, const Cache&) = default;
  };
  // Start a costly node that nothing waits for earlier.
  struct Reorder {
    std::string node_id;
    // Always 0: the first phase.
    std::uint64_t suggested_phase = 0;
    friend bool operator==(const Reorder&, const Reorder&) = default;
  };

  std::variant<Parallelize, Prewarm, Batch, Cache, Reorder> value;
  friend bool operator==(const OptimizationKind&, const OptimizationKind&) = default;
};

struct OptimizationSuggestion {
  OptimizationKind optimization;
  // Factor by which the work concerned should become faster; suggestions are ranked by it.
  double estimated_speedup = 1.0;
  // How sure the rule is, from 0 to 1.
  double confidence = 0.0;
  // One sentence for people.
  std::string reason;
};

// The pairs of nodes (a before b) where neither names the other in `depends_on` and running
// them side by side would save time: their means (0 without a summary) sum to at least 1 ms and
// that sum exceeds the longer one by more than 10%. In rank order: the highest speedup first,
// equal speedups in document order of a, then of b; the best `limit` of them. The cost grows
// with the nodes and the pairs kept, not with the pairs there are. Means above half the largest
// double are not looked at, and in a document with repeated ids the pairs that dependencies
// order are passed over only up to one per dependency and node.
std::vector<OptimizationSuggestion> parallelize_suggestions(
    Nodes nodes, const NodeStatsById& stats,
    std::size_t limit = std::numeric_limits<std::size_t>::max());

// Every vantle whose slowest node averages more than 50 ms, in order of the vantle's first node.
std::vector<OptimizationSuggestion> prewarm_suggestions(Nodes nodes, const NodeStatsById& stats);

// Every vantle targeted by at least two nodes of which at least one has run, in order of the
// vantle's first node. Vantle names are compared exactly, case included.
std::vector<OptimizationSuggestion> batch_suggestions(Nodes nodes, const NodeStatsById& stats);

// Every node but the first that declares a cost above 100 ms, that no node depends on and whose
// cost (its mean when it has run, else the declared one) stays above 100 ms; document order.
std::vector<OptimizationSuggestion> reorder_suggestions(Nodes nodes, const NodeStatsById& stats);

// Every node without operation dependencies that ran more than 9 times, succeeded more than 99%
// of the time and averages more than 5 ms; document order.
std::vector<OptimizationSuggestion> cache_suggestions(Nodes nodes, const NodeStatsById& stats);

}  // namespace halvex::pathway_learner
