#pragma once

// "graph.suggest_optimizations": what the execution metrics recorded about a graph's nodes,
// turned into proposals (parallelise, prewarm, batch, cache, reorder). The request and the graph
// document are checked in full; the analysis needs the execution metrics store, which this build
// does not carry, so a request that passes every check is answered "Method not available".

#include "base/error_chain.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::graph_handlers {

// Params {"graph_id": text, "min_samples": unsigned (optional)}. Fails with "Missing
// parameters", "Missing graph_id", "Graph '{}' not found in nucleus or runtime directories",
// "Failed to read: {path}" (the file error beneath), "Failed to parse DeploymentGraph: {id}" (the
// parse error beneath), then not_available_yet().
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_suggest_optimizations(
    const GraphHandler& handler, boost::json::value params);

}  // namespace halvex::graph_handlers
