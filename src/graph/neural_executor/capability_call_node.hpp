#pragma once

// The node that has a capability performed without naming the vantle: it asks this gate's Neural
// API first ("capability.call"), and when that is not there, too slow, unreachable, or answers
// with an error or with neither a result nor an error, it resolves a provider itself and calls
// it directly under the provider's circuit breaker, telling the router how the direct call went.
// A direct reply with neither a result nor an error (a null result counting as none) fails the
// node with "Empty JSON-RPC response from unix://{socket}", as a failure of the breaker.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_executor {

// The provider of a capability or a domain: the overrides' entry for the name, else for the text
// before its first ".", else the built-in capability-domain table's.
std::optional<std::string> resolve_direct_provider(
    const std::map<std::string, std::string>& provider_overrides, std::string_view name);

// Config: "capability" (text, required), "params" (any JSON; run variables expanded inside its
// strings), "timeout_ms" (each attempt's limit, 30000 by default). Outputs {"capability",
// "routed_via": "neural-api" or the provider, "result", "success": true}. `node`, `context` and
// `provider_overrides` must outlive the await.
boost::asio::awaitable<base::Result<boost::json::value>> execute_capability_call_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context,
    const std::map<std::string, std::string>& provider_overrides);

}  // namespace halvex::neural_executor
