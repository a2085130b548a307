#pragma once

// How learned routing sees a capability, without calling anything: "neural_api.route_explain"
// shows the translation a semantic method would take, the providers registered for its
// capability, their learned weights and the provider the weights would pick;
// "neural_api.routing_weights" lists the whole learned routing weights store with its summary.
// Both only read.

#include "base/error_chain.hpp"
#include "handlers/capability/capability_call.hpp"
#include "routing/learned_routing/provider_weight.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace halvex::capability_handlers {

inline constexpr std::string_view kRouteExplainNote =
    "Layer 4 adaptive routing — weights evolve from dispatch outcomes";

// Params {"method": "domain.operation"} (split at the first "."), or {"capability": domain,
// "operation"?}; a text "method" wins. Answers {"capability", "method", "note", "operation",
// "providers", "routing_weights", "translation" (or null), "weighted_selection" (or null)}.
// Errors: "Missing parameters", "Missing 'capability' or 'method'",
// "method must be 'domain.operation'". Creates no weight, not even for unknown candidates. The
// providers, then the weights, take the reply's room (core::ipc::reply_list_room); what does not
// fit is left out and counted (json::mark_cut).
boost::asio::awaitable<base::Result<boost::json::value>> handle_route_explain(
    const CapabilityHandlers& handlers, boost::json::value params);

// {"summary", "weights"}: every stored weight, in the store's order, with the five-count summary
// of them all; past the reply's bound the weights are cut and marked (json::mark_cut). Params are
// ignored; nothing fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_routing_weights(
    const CapabilityHandlers& handlers, boost::json::value params);

// The explanation's row of one weight: {"affinity", "circuit_open", "cost_hint" (or null),
// "ewma_error_rate", "ewma_latency_ms", "failure_count", "provider", "score", "success_count"}.
boost::json::object capability_weight_row(const learned_routing::ProviderWeight& weight);

}  // namespace halvex::capability_handlers
