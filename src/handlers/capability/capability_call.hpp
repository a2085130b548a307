#pragma once

// The capability call: a request for "domain.operation" that halvex translates to the provider's
// own method, routes to a provider and forwards. This is the narrow interface through which the
// Neural API server reaches the capability handlers.

#include "base/error_chain.hpp"
#include "base/guarded.hpp"
#include "handlers/capability/gate_registry.hpp"
#include "routing/capability_translation/registry.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

namespace halvex::capability_handlers {

// What the capability handlers share with the server: copies of its settings and handles on its
// shared state.
struct CapabilityHandlers {
  std::string family_id;
  std::shared_ptr<neural_router::NeuralRouter> router;
  std::shared_ptr<capability_translation::SharedTranslationRegistry> translations;
  // The remote gates calls can name; every copy of the handlers shares the one registry.
  std::shared_ptr<base::Guarded<GateRegistry>> gates =
      std::make_shared<base::Guarded<GateRegistry>>();
};

// The outcome of one capability call: the provider's result or the error, and the routing trace
// when the call asked for one.
struct CapabilityCallOutcome {
  base::Result<boost::json::value> result;
  std::optional<boost::json::value> routing_trace;
};

// Runs one capability call. `params` carries "capability", "operation" and "args" (or "params")
// and, when present, "gate", "_routing_trace", "_resource_envelope" (whose "timeout_ms" bounds
// the call's forwards) and "_bearer_token"; null params fail with "Missing parameters". A
// vantle's JSON-RPC error answer keeps its code and message in the error's rpc_error(). The
// routing trace is present only when "_routing_trace" is true and the call succeeded.
boost::asio::awaitable<CapabilityCallOutcome> handle_capability_call(
    const CapabilityHandlers& handlers, boost::json::value params);

}  // namespace halvex::capability_handlers
