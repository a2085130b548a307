#pragma once

// Undoing what a failed run did, as far as it can be undone: the vantles its start nodes launched
// are asked to stop, the capabilities its registration nodes declared are withdrawn from the
// Neural API. One best-effort pass; calls of methods and capabilities are not reversed.

#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::neural_executor {

// Walks the graph's phases backwards (the last node of the last phase first) and reverses each
// node whose status in `context` is Completed, one at a time, each request awaited before the
// next node:
//   "start", "vantle_start", "vantle.launch"   "lifecycle.stop" to the vantle's socket
//   "register_capabilities"                    unregister_node_capabilities
//   "rpc_call", "capability_call"              nothing; logged as not reversed
//   anything else                              nothing (debug)
// The type is the operation's name when it is not empty, else the node_type, else "unknown";
// aliases are not resolved. A failed reverse action is logged and the pass goes on; when the
// phases cannot be computed nothing is reversed. Changes no status and reports nothing to the
// caller. `graph` and `context` must outlive the await.
boost::asio::awaitable<void> rollback_graph(const neural_graph::Graph& graph,
                                            const ExecutionContext& context);

// Sends "capability.unregister" {"vantle": name, "capabilities": [...]} to the Neural API's
// socket for one completed registration node: the name from the output's "vantle", else the
// node's config "vantle_name", else "unknown"; the text elements of the output's "registered",
// or the node's capabilities when there are none. Skipped with a warning when the socket is not
// there; the answer is only logged.
boost::asio::awaitable<void> unregister_node_capabilities(ExecutionContext context,
                                                          const neural_graph::GraphNode& node,
                                                          const boost::json::value& output);

}  // namespace halvex::neural_executor
