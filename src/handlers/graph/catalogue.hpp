#pragma once

// Reading and storing graph documents through the Neural API: "graph.get" answers one graph in
// its JSON form, found by id in the runtime graphs directory first and then in the graphs
// directory; "graph.save" stores a graph given as JSON or as TOML text in the runtime graphs
// directory, where every graph handler then finds it by id.

#include "base/error_chain.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::graph_handlers {

// Params {"graph_id": text}. Fails with "Missing parameters", "Missing graph_id", "Graph '{}'
// not found in nucleus or runtime directories" or "Failed to load graph" (the reader's error
// beneath).
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_get(
    const GraphHandler& handler, boost::json::value params);

// Params: a flat JSON graph, {"toml": text}, or {"graph": {...}, "nodes": [...]}, tried in that
// order. Answers {"graph_id": id, "location": "runtime"}. The file "<id>.toml" is replaced
// whole or not at all, and an id that cannot name a file inside the directory writes nothing.
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_save(
    const GraphHandler& handler, boost::json::value params);

}  // namespace halvex::graph_handlers
