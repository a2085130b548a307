#pragma once

// The node that asks one named vantle whether it is healthy. An unhealthy answer is an answer:
// the node succeeds with "healthy": false, and later nodes and conditions read it.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>

namespace halvex::neural_executor {

inline constexpr std::chrono::seconds kDefaultHealthCheckTimeout{10};

// Sends "health.check" {} over the executor RPC to the socket of the node's "vantle_name" (or
// "vantle"), the whole call within "timeout_secs" (a non-negative integer, else 10). Output:
// {"vantle", "healthy", "response": the reply as it came}. "healthy" is the result's boolean
// "healthy" when it has one, else true for a reply with a result and no error, else false.
// Errors: "health_check requires 'vantle_name' config"; "Health check timeout after {n}s"; the
// executor RPC's error unchanged. `node` and `context` must outlive the await.
boost::asio::awaitable<base::Result<boost::json::value>> execute_health_check_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context);

}  // namespace halvex::neural_executor
