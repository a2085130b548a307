#pragma once

// Listing graph documents: "graph.list" (and "neural_api.list_graphs") answers one summary per
// graph id found in the runtime graphs directory and then the graphs directory; the server's
// start-up inventory counts the same list.

#include "base/error_chain.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace halvex::graph_handlers {

// Reads every graph file below both directories (runtime first, labelled "runtime", then the
// graphs directory, "nucleus"), each as a neural graph and failing that as a checked deployment
// graph. The first file of an id wins; a file neither reader accepts is logged and left out.
// Each entry: {"continuous", "coordination", "description", "estimated_time_ms": null, "id",
// "node_count", "tags": [], "tier", "version"}. Blocks on the file system.
boost::json::array list_graphs(const GraphHandler& handler);

// `list_graphs` on the graph file pool; the params are ignored and it never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_list(
    const GraphHandler& handler, boost::json::value params);

}  // namespace halvex::graph_handlers
