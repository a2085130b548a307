#pragma once

// The node that starts a named vantle for a graph, waits until it serves, lets the router learn
// what it provides and reports what was started. The started vantle outlives the node: its output
// goes to the log and its exit is watched. One that never comes up is stopped again, so a failed
// launch leaves no stray process behind.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>

namespace halvex::neural_executor {

// How long a vantle that did not come up gets to end after SIGTERM before it is killed.
inline constexpr std::chrono::seconds kLaunchStopGrace{5};

// Reads "vantle_name" (or "vantle") and "mode" (default "serve"; not text counts as absent)
// through lookup_param, spawns the vantle and waits for its TCP port (TCP-only) or its socket,
// kSpawnWaitAttempts polls. Then, with a router in the context, registers what the vantle
// provides (never fails the node). Logs "✅ Vantle {name} launched successfully (pid: {pid})" and
// outputs {"binary": the executable the spawn started, "socket", "status": "running",
// "tcp_port": the port or null, "vantle"}.
//
// Fails with "vantle.launch requires 'vantle_name' config", with "Vantle name '{name}' is
// reserved for this gate's own Neural API" (host::reserved_vantle_name_problem) before any socket
// is assigned or process started, with the spawn's error, or with the wait's error ("Socket did
// not become available: P (timeout after 300 attempts)") after stopping the child it started.
// `node` and `context` must outlive the await.
boost::asio::awaitable<base::Result<boost::json::value>> execute_vantle_launch_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context);

// The same with `wait_attempts` polls of the readiness wait instead of kSpawnWaitAttempts.
boost::asio::awaitable<base::Result<boost::json::value>> launch_vantle(
    const neural_graph::GraphNode& node, const ExecutionContext& context,
    std::uint32_t wait_attempts);

}  // namespace halvex::neural_executor
