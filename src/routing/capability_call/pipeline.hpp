#pragma once

// The capability-call pipeline: one request for "domain.operation" read from its params, the
// gate that serves it chosen, translated to the provider's own method, routed to a provider and
// forwarded as plain JSON-RPC on a pooled connection of the router, with the refresh, relay and
// mesh fallbacks and the outcome recorded. The Neural API server enters it for "capability.call",
// for a "domain.operation" name it has no row of its own for, and to have a mito-tag decoded.

#include "base/asio/snapshot.hpp"
#include "base/error_chain.hpp"
#include "routing/capability_call/gate_registry.hpp"
#include "routing/capability_translation/registry.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvex::capability_call {

// Fires one signal with the signal dispatch's params {"signal": "tier.name", "params": …} and
// answers what the dispatch answers.
using SignalDispatch =
    std::function<boost::asio::awaitable<base::Result<boost::json::value>>(boost::json::value)>;

// What the pipeline reads on every call: copies of the server's settings and handles on its
// shared state. Copies of the record share the router, the translations and the gates.
struct Pipeline {
  std::string family_id;
  std::shared_ptr<neural_router::NeuralRouter> router;
  std::shared_ptr<capability_translation::SharedTranslationRegistry> translations;
  // The remote gates calls can name.
  std::shared_ptr<base::Snapshot<GateRegistry>> gates =
      std::make_shared<base::Snapshot<GateRegistry>>();
  // The signal intercept: a call whose capability is a signal tier and whose tier and operation
  // name a signal graph file below `graphs_dir` is fired as that signal instead of being routed.
  // Only when both are set; the server sets them, a pipeline built without them (as in tests)
  // always reaches a provider.
  std::optional<std::filesystem::path> graphs_dir = std::nullopt;
  SignalDispatch dispatch_signal = nullptr;
};

// The outcome of one capability call: the provider's result or the error, and the routing trace
// when the call asked for one.
struct CapabilityCallOutcome {
  base::Result<boost::json::value> result;
  std::optional<boost::json::value> routing_trace;
};

// Runs one capability call. `params` carries "capability", "operation" and "args" (or "params")
// and, when present, "gate", "_routing_trace", "_resource_envelope" (whose "timeout_ms" bounds
// the call's forwards), "_bearer_token" and "_token_verified"; every path forwards the args with
// no envelope or verdict but these. Null params fail with "Missing parameters". A vantle's
// JSON-RPC error answer keeps its code and message in the error's rpc_error(). The routing trace
// is present only when "_routing_trace" is true and the call succeeded.
boost::asio::awaitable<CapabilityCallOutcome> call_capability(const Pipeline& pipeline,
                                                              boost::json::value params);

}  // namespace halvex::capability_call
