#pragma once

// "graph.suggest_optimizations": what the execution metrics recorded about a graph's nodes,
// turned into proposals (parallelise, prewarm, batch, cache, reorder) by the pathway learner's
// rules. The summaries come from the server's shared metrics store, so the method answers while
// runs are recording.

#include "base/error_chain.hpp"
#include "graph/pathway_learner/pathway_learner.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <vector>

namespace halvex::graph_handlers {

// What one reply may hold: the suggestions grow with the pairs of nodes, the square of a graph
// that may have a hundred thousand; this keeps a reply to a few megabytes.
struct SuggestionBound {
  std::size_t count = 1'000;
  // The bytes of the suggestions' texts: reasons, node ids and vantle names.
  std::size_t text_bytes = std::size_t{4} << 20;
};

struct RankedSuggestions {
  std::vector<pathway_learner::OptimizationSuggestion> kept;
  // Suggestions were left out: the next one would have passed the bound.
  bool truncated = false;
};

// The five rules' suggestions joined in rule order, then ranked by speedup, highest first; equal
// speedups keep their order, and a speedup that is not a number never moves ahead. The first
// of them up to the bound.
RankedSuggestions ranked_suggestions(const std::vector<graph_documents::DeploymentGraphNode>& nodes,
                                     const pathway_learner::NodeStatsById& stats,
                                     SuggestionBound bound = {});

// Params {"graph_id": text, "min_samples": unsigned (optional, 10 when absent or not a
// non-negative integer)}. Fails with "Missing parameters", "Missing graph_id", "Graph '{}' not
// found in nucleus or runtime directories", "Failed to read: {path}" (the file error beneath),
// "Failed to parse DeploymentGraph: {id}" (the parse error beneath), or "Failed to open metrics
// database". Answers {"graph_id": the document's id, "sample_size": the largest sample count of
// the graph's nodes, "suggestions": ranked by estimated speedup, none below `min_samples`},
// with "suggestions_truncated": true after them when the bound left some out. The file is read
// and the rules run on the blocking-work pool.
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_suggest_optimizations(
    const GraphHandler& handler, boost::json::value params);

// {"confidence", "estimated_speedup", "optimization", "reason"}: the two numbers null when not
// finite, the optimization a one-member object named after its kind holding the kind's data.
boost::json::object suggestion_to_json(const pathway_learner::OptimizationSuggestion& suggestion);

}  // namespace halvex::graph_handlers
