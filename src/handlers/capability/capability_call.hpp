#pragma once

// The capability handlers' state, and "capability.call": the route's params handed to the
// capability call's routing, whose outcome the server writes as the reply; a call to a signal
// tier is fired as its signal instead, where the signal's graph exists.

#include "handlers/family_seams.hpp"
#include "routing/capability_call/call_routing.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>

namespace halvex::capability_handlers {

// What the capability handlers share with the server: the call routing's record, whose router,
// translations and gates the other capability methods read and change too, and the signal
// intercept's graphs directory and signal dispatch.
struct CapabilityHandlers {
  capability_call::CallRouting routing;
  // The signal intercept: a call this gate serves whose capability is a signal tier and whose
  // tier and operation name a signal graph file below `graphs_dir` is fired as that signal on
  // the signal family instead of being routed. Only when both are set; the server sets them,
  // handlers built without them (as in tests) always route.
  std::optional<std::filesystem::path> graphs_dir = std::nullopt;
  handlers::SignalDispatch dispatch_signal = nullptr;
};

// Runs one capability call through the call routing (begin_capability_call, then serve_local_call);
// between the two steps a call this gate serves is fired as a signal when the intercept takes
// it, so it is counted first and its translation is never looked up. A health check of one
// vantle by name ({"capability": "health", "operation": "check", "target": name}, for no other
// gate) is answered here instead: the vantle is found by name and asked "health.check", giving
// {"endpoint", "healthy": true, "vantle"}, or fails with "Vantle '{name}' not found: ...", "Vantle
// '{name}' did not answer health.check at {endpoint}", or, for a name that is not plain, the
// plain-name refusal of the field "target".
boost::asio::awaitable<capability_call::CapabilityCallOutcome> handle_capability_call(
    const CapabilityHandlers& handlers, boost::json::value params);

}  // namespace halvex::capability_handlers
