#pragma once

// The capability call's routing: one request for "domain.operation" read from its params, the
// gate that serves it chosen, translated to the provider's own method, routed to a provider and
// forwarded as plain JSON-RPC on a pooled connection of the router, with the refresh, relay and
// mesh fallbacks and the outcome recorded. The "capability.call" handler enters it, for
// "capability.call", for a "domain.operation" name the Neural API server has no row of its own
// for, and to have a mito-tag decoded. A call runs in two steps, so that the handler may answer
// a call this gate serves before it is routed.

#include "base/asio/snapshot.hpp"
#include "base/error_chain.hpp"
#include "base/json/relay.hpp"
#include "routing/capability_call/call_request.hpp"
#include "routing/capability_call/gate_registry.hpp"
#include "routing/capability_translation/registry.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvex::capability_call {

// What the routing reads on every call: copies of the server's settings and handles on its
// shared state. Copies of the record share the router, the translations and the gates.
struct CallRouting {
  std::string family_id;
  std::shared_ptr<neural_router::NeuralRouter> router;
  std::shared_ptr<capability_translation::SharedTranslationRegistry> translations;
  // The remote gates calls can name.
  std::shared_ptr<base::Snapshot<GateRegistry>> gates =
      std::make_shared<base::Snapshot<GateRegistry>>();
};

// The outcome of one capability call: the provider's result (as the text it came in, where that
// can be passed on as it stands) or the error, and the routing trace when the call asked for one.
struct CapabilityCallOutcome {
  base::Result<json::Relayed> result;
  std::optional<boost::json::value> routing_trace;
};

// A call this gate serves itself, read and counted: its request, its "<capability>.<operation>"
// and the instant its elapsed times count from.
struct LocalCall {
  CapabilityCallRequest request;
  std::string semantic_method;
  std::chrono::steady_clock::time_point start;
};

// A call for another gate, read: its request, the gate and the instant it counts from.
struct GateCall {
  CapabilityCallRequest request;
  std::string gate;
  std::chrono::steady_clock::time_point start;
};

// The first step of one capability call, a plain function: nothing in it waits. `params`
// carries "capability", "operation" and "args" (or "params") and, when present, "gate",
// "_routing_trace", "_resource_envelope" (whose "timeout_ms" bounds the call's forwards),
// "_bearer_token" and "_token_verified"; every path forwards the args with no envelope or
// verdict but these. Null params fail with "Missing parameters": that failure, and the error of
// params that do not read, is answered as the outcome. A call for another gate is answered as the
// GateCall for serve_gate_call; a call for this gate is counted in the method statistics and
// answered as the LocalCall for serve_local_call.
using BegunCall = std::variant<CapabilityCallOutcome, LocalCall, GateCall>;
BegunCall begin_capability_call(const CallRouting& routing, boost::json::value params);

// A call for another gate: forwarded to the gate when it is registered, as a plain local call
// there; otherwise handed to the mesh. A failed forward to a registered gate is final.
boost::asio::awaitable<CapabilityCallOutcome> serve_gate_call(const CallRouting& routing,
                                                              const GateCall& call);

// The second step: a call this gate serves, by its translation, else through the Roduv Ozuvuz
// relay, else by the direct route with its mesh and gossip fallbacks. A vantle's JSON-RPC error
// answer keeps its code and message in the error's rpc_error(). The routing trace is present
// only when "_routing_trace" is true and the call succeeded.
boost::asio::awaitable<CapabilityCallOutcome> serve_local_call(const CallRouting& routing,
                                                               const LocalCall& call);

// The outcome of a call this gate answered itself with `result`, without a provider: its
// routing trace, when asked for, names `answered_by` as the provider of the call's method.
CapabilityCallOutcome answered_on_gate(const LocalCall& call, boost::json::value result,
                                       std::string_view answered_by);

}  // namespace halvex::capability_call
