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

namespace halvex::graph_handlers {

// Params {"graph_id": text, "min_samples": unsigned (optional, 10 when absent or not a
// non-negative integer)}. Fails with "Missing parameters", "Missing graph_id", "Graph '{}' not
// found in nucleus or runtime directories", "Failed to read: {path}" (the file error beneath),
// "Failed to parse DeploymentGraph: {id}" (the parse error beneath), or "Failed to open metrics
// database". Answers {"graph_id": the document's id, "sample_size": the largest sample count of
// the graph's nodes, "suggestions": ranked by estimated speedup, none below `min_samples`}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_suggest_optimizations(
    const GraphHandler& handler, boost::json::value params);

// {"confidence", "estimated_speedup", "optimization", "reason"}: the two numbers null when not
// finite, the optimization a one-member object named after its kind holding the kind's data.
boost::json::object suggestion_to_json(const pathway_learner::OptimizationSuggestion& suggestion);

}  // namespace halvex::graph_handlers
