#pragma once

// "lifecycle.composition": the whole composition of managed vantles in one reply, every vantle as
// a row grouped by how it stands, the share that is active with a verdict on it, the capabilities
// the composition declares and the dependency edges. Changes nothing and does not log.

#include "base/error_chain.hpp"
#include "handlers/lifecycle/lifecycle_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::lifecycle_handlers {

// Params are not read. Rows {"capabilities" (of the deployment node), "depended_by",
// "depends_on", "health", "name", "state", "state_details"} go to "active" (active), "degraded"
// (germinating, incubating, degraded) or "dead" (apoptosis, dead). "health_ratio" is the active
// share (1.0 with no vantles); "composition_healthy" when it is at least 0.5. Each entry D of a
// vantle V's depends_on gives the edge {"from": D, "to": V}, whether or not D is managed. The
// lists ("active", "capabilities_live", "dead", "degraded", "dependency_graph", in that order)
// share the reply's room (core::ipc::reply_list_room); what does not fit is left out and counted
// (json::mark_cut), while the counts and the ratio are of every vantle.
boost::asio::awaitable<base::Result<boost::json::value>> handle_lifecycle_composition(
    const LifecycleHandlers& handlers, boost::json::value params);

}  // namespace halvex::lifecycle_handlers
