#pragma once

// Running one node of a graph: where it runs (here, or on a gate of the family) and which
// handler runs it here, chosen by the node's kind.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"
#include "routing/capability_call/gate_registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <string>

namespace halvex::neural_executor {

// The text that selects a node's handler: the operation's name, else the action through the
// alias table, else the node type, else "unknown".
std::string node_kind(const neural_graph::GraphNode& node);

// Runs `node` and returns its output. A node without a gate, or with "local", runs here: it is
// marked Running, then handed to its kind's handler, whose errors come back under "Node execution
// failed: {id}". A kind that no handler takes is skipped ({"skipped": true}) unless the node
// names a capability. A gate name that the registry does not know fails with a message naming the
// known gates. `node` must outlive the await; the rest is shared with the run.
boost::asio::awaitable<base::Result<boost::json::value>> execute_node(
    const neural_graph::GraphNode& node, ExecutionContext context,
    std::shared_ptr<const capability_call::GateRegistry> gates,
    std::shared_ptr<const std::map<std::string, std::string>> provider_overrides);

}  // namespace halvex::neural_executor
