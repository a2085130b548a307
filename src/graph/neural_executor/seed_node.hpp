#pragma once

// The node that has the family's security vantle derive a child seed for the deployment. The
// key material passes through here only as the vantle's reply, which becomes the node's output.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::neural_executor {

// Finds the "security" provider in the run's environment and sends it "crypto.derive_seed" with
// {"family_id": the run's family id, "source": the node's "source" text, else "family"}. The
// output is the reply's "result", whatever its JSON type. Errors: "No security provider found
// for seed derivation" (nothing sent); the executor RPC's error unchanged; "Crypto derive
// failed: {error as JSON text}"; "Invalid response from security provider" (neither member).
// `node` and `context` must outlive the await.
boost::asio::awaitable<base::Result<boost::json::value>> execute_derive_seed_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context);

}  // namespace halvex::neural_executor
