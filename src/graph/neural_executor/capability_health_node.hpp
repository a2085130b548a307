#pragma once

// The node that checks the vantles a capability-based deployment relies on: the core vantles, or
// the default provider of one named capability. Any answer to "health.check" counts as a pass:
// the check asks whether the vantle answers at all, not what it thinks of itself.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>

namespace halvex::neural_executor {

// The limit on each "health.check" call.
inline constexpr std::chrono::seconds kCapabilityHealthCallTimeout{30};

// Candidates: the core vantles without a vantle selector; the default provider of the
// selector's capability (none when it has no capability, or the capability no default
// provider). A candidate without a socket file is passed over; the others get "health.check" {}
// in plain JSON-RPC and, when that fails, once more over the secure channel.
//
// Outputs {"checks_failed": [names], "checks_passed": [names], "family_id": the operation
// param "family_id" when text else the discovered one, "healthy": no failure and at least one
// pass, "total_checks"}. Fails only with "Missing operation". `node` and `context` must outlive
// the await.
boost::asio::awaitable<base::Result<boost::json::value>> execute_health_check_capability_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context);

}  // namespace halvex::neural_executor
