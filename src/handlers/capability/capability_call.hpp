#pragma once

// The capability handlers' state, and "capability.call": the route's params handed to the
// capability-call pipeline, whose outcome the server writes as the reply.

#include "routing/capability_call/pipeline.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::capability_handlers {

// What the capability handlers share with the server: the pipeline's record, whose router,
// translations and gates the other capability methods read and change too.
struct CapabilityHandlers {
  capability_call::Pipeline pipeline;
};

// Runs one capability call through the pipeline (see call_capability). A health check of one
// vantle by name ({"capability": "health", "operation": "check", "target": name}, for no other
// gate) is answered here instead: the vantle is found by name and asked "health.check", giving
// {"endpoint", "healthy": true, "vantle"}, or fails with "Vantle '{name}' not found: ...", "Vantle
// '{name}' did not answer health.check at {endpoint}", or, for a name that is not plain, the
// plain-name refusal of the field "target".
boost::asio::awaitable<capability_call::CapabilityCallOutcome> handle_capability_call(
    const CapabilityHandlers& handlers, boost::json::value params);

}  // namespace halvex::capability_handlers
