#pragma once

// The node that asks every vantle socket in the run's socket directory whether it is alive and
// reports who answered well. An unhealthy vantle is an answer, not a failure of the node.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>

namespace halvex::neural_executor {

// The bound on each socket's probe.
inline constexpr std::chrono::seconds kLivenessProbeTimeout{3};

// Probes every entry of the run's SOCKET_DIR whose name ends in the extension "sock" exactly
// (any file type; named by its stem, a family suffix included), one after another, with
// "health.liveness" {} through call_node_rpc. A reply is healthy when it is a non-empty object
// with a "result" and no "error", or whose "result" is an object with "status" "ok", "healthy"
// or "alive". Logs "   ✅ {h} healthy, {u} unhealthy out of {n} sockets" and outputs
// {"healthy_count", "unhealthy": [names], "unhealthy_count", "vantles": [healthy names]}.
//
// Fails with "SOCKET_DIR not set", or with the listing's I/O error; a missing directory is
// warned about and gives empty lists. `node` and `context` must outlive the await.
boost::asio::awaitable<base::Result<boost::json::value>> execute_health_check_all_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context);

}  // namespace halvex::neural_executor
