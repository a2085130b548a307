#pragma once

// "identity.get" (also "identity"): what this process says it is to a peer that asks. The answer
// is fixed: it depends on no configuration, environment or state, and params are ignored.

#include <boost/json/value.hpp>

namespace halvex::identity_handlers {

// {"capabilities": [...], "is_orchestrator": true, "role": "orchestrator", "transport": ["uds",
// "tcp", "http"], "vantle": "halvex", "version"}. Never fails.
boost::json::value handle_identity_get();

}  // namespace halvex::identity_handlers
