#pragma once

// Running one node on another gate of the family: the node goes, alone and without its
// dependencies, as a one-node graph "cross_gate_{gate}_{node}" in a "graph.execute" request to
// that gate's Neural API, and the gate's answer is the node's output.

#include "base/error_chain.hpp"
#include "graph/neural_graph/graph.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace halvex::neural_executor {

// The params of the request: {"graph_id": "cross_gate_{gate}_{node}", "nodes": [{"capabilities",
// "depends_on": [], "id", "operation": {"name": operation name, else node type, else
// "capability_call"; "params": the operation's params or null}}]}.
boost::json::value cross_gate_request_params(const neural_graph::GraphNode& node,
                                             const std::string& gate_name);

// Sends the node to the gate at `endpoint` (30 s for the whole call) and returns the gate's
// result unchanged; any failure, an error answer included, is "Cross-gate execution failed for
// node '{node}' on gate '{gate}'" over the client's error. `node` must outlive the await.
boost::asio::awaitable<base::Result<boost::json::value>> dispatch_node_to_gate(
    const neural_graph::GraphNode& node, types::TransportEndpoint endpoint, std::string gate_name);

}  // namespace halvex::neural_executor
