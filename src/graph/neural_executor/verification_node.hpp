#pragma once

// The node that checks, after a deployment, that the vantles earlier nodes of the run started
// have their sockets on disk. It reads the "socket" those nodes reported and contacts nobody.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/json/value.hpp>

namespace halvex::neural_executor {

// With config "check_sockets" the boolean false: {"check_sockets": false, "verified_count": 0}.
// Otherwise the run's environment must hold SOCKET_DIR ("SOCKET_DIR not set"), and each of the
// node's `dependencies` whose output has a text "socket" must have something at that path
// (symbolic links followed), else "Socket not found for {id}: {path}"; dependencies without such
// an output are passed over. Outputs {"check_health": config "check_health" is true,
// "check_sockets": true, "verified_count": n, "verified_vantles": [the ids found, in order]}.
// The socket check is one stat per dependency, done on the caller's thread.
base::Result<boost::json::value> execute_verification_node(const neural_graph::GraphNode& node,
                                                           const ExecutionContext& context);

}  // namespace halvex::neural_executor
