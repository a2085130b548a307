#pragma once

// The node that asks the security vantle whether a vantle belongs to the run's family. It never
// answers yes on its own: without a provider, or without a usable answer, its output says
// "verified": false.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::neural_executor {

// Sends "lineage.verify" {"vantle_name", "family_id"} to the "security" provider of the run's
// environment. Output: the reply's "result" as it came; {"error": "No result in response",
// "verified": false} for a reply without one; {"error": "Security provider unavailable — cannot
// verify lineage", "method": "no_security_provider", "verified": false} when there is no
// provider (nothing sent). "✅ Lineage verified for {name}" is logged only for a result whose
// "verified" is true; any other result warns "⚠️  Lineage not verified for {name}".
// Errors: "lineage.verify requires 'vantle_name' config"; the executor RPC's error unchanged.
// `node` and `context` must outlive the await.
boost::asio::awaitable<base::Result<boost::json::value>> execute_lineage_verify_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context);

}  // namespace halvex::neural_executor
