#pragma once

// "graph.execute_pipeline": runs a graph whose coordination is pipeline to its end and answers
// its totals. The request is checked in full (params, the graph's file, its document, its
// coordination); the run itself needs the pipeline runner, which this build does not carry, so a
// request that passes every check is answered "Method not available".

#include "base/error_chain.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::graph_handlers {

// Params {"graph_id": text, "channel_capacity": unsigned (optional)}. Fails with the errors of
// load_coordinated_graph, then not_available_yet().
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_execute_pipeline(
    const GraphHandler& handler, boost::json::value params);

}  // namespace halvex::graph_handlers
