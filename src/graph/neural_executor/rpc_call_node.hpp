#pragma once

// The node that calls one method on one named vantle and makes the call's result its output.
// Calls go through the run's circuit breaker of the target, so that a vantle which keeps failing
// is left alone by the later nodes of the run until the breaker's rest is over.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>

namespace halvex::neural_executor {

// The bound on the whole call, both channels included.
inline constexpr std::chrono::seconds kRpcCallNodeTimeout{10};

// Target: config "target" when text, else the operation's target ("rpc_call requires 'target'
// (in config or operation)"). Method: config "method" when text, else the operation params'
// "method" when text ("rpc_call requires 'method' (in config or operation.params)"). Params:
// config "params", else the operation params' "params" (any JSON, null included), else {}; the
// run's variables are filled into their strings and member names only.
//
// One call_node_rpc to the target's socket within 10 s under context.retry_state_for(target);
// an open breaker refuses with "Circuit open for {elapsed} ({n} failures, timeout: 30s)" and
// nothing is sent. A timeout ("Timeout connecting to {target} at {socket}"), a failed call
// ("Failed to connect to {target} at {socket}" over its cause), an error reply ("RPC error
// from {target}: {message or 'Unknown error'}") and a reply with neither a result nor an error
// ("Empty JSON-RPC response from unix://{socket}", a null result counting as none) count as
// failures of the breaker.
//
// Outputs {"method", "result", "success": true, "target"}. The
// logged params and result show secret-named members as "***". `node` and `context` must
// outlive the await.
boost::asio::awaitable<base::Result<boost::json::value>> execute_rpc_call_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context);

}  // namespace halvex::neural_executor
