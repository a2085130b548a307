#pragma once

// Small readers the session and pipeline handlers share: the "session_id" parameter, and a graph
// document's text read as a deployment graph whichever of the two document forms it is written
// in.

#include "base/error_chain.hpp"
#include "graph/graph_documents/deployment_graph.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace halvex::graph_handlers {

// The text member "session_id" of `params` (an empty text included). Fails with "Missing
// parameters" for JSON null, "Missing session_id" for anything else.
base::Result<std::string> require_session_id(const boost::json::value& params);

// `text` as a deployment graph document (a top-level "graph" table); when it is not one, as a
// neural graph document converted node by node. Neither: "Failed to parse graph '{name}' as
// either DeploymentGraph or neural Graph", the neural reader's error beneath.
base::Result<graph_documents::DeploymentGraph> parse_deployment_graph(std::string_view text,
                                                                      std::string_view name);

// The graph a pipeline or session request names, read and checked up to its coordination, which
// must be `wanted`. Fails, in this order, with "Missing parameters", "Missing graph_id", "Graph
// '{}' not found in nucleus ({}) or runtime ({})", "Failed to read: {path}" (the file error
// beneath), the parser's error, or "Graph '{}' has coordination '{}', not {wanted}".
struct CoordinatedGraph {
  std::string requested_id;
  graph_documents::DeploymentGraph graph;
};
base::Result<CoordinatedGraph> load_coordinated_graph(const GraphHandler& handler,
                                                      const boost::json::value& params,
                                                      graph_documents::CoordinationMode wanted);

}  // namespace halvex::graph_handlers
