#pragma once

// "composition.reload": stops one managed vantle through apoptosis, registers it afresh under the
// same name, asks its socket for "health.check" and counts one change of the topology. The
// reload starts no process itself; the lifecycle manager's monitoring takes the new record on.

#include "base/error_chain.hpp"
#include "handlers/lifecycle/lifecycle_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::lifecycle_handlers {

// Params: "name" (string, required), "socket_path" (a string replaces the record's socket path;
// any other value counts as absent). Fails only with "Missing parameters" or "Missing 'name'
// parameter", before anything changes. An unknown name answers {"error", "reloaded": false}; a
// reload answers {"healthy", "name", "reloaded": true, "socket_path", "status": "reloaded",
// "topology_version"}, healthy when "health.check" answered with any result within 2 s.
boost::asio::awaitable<base::Result<boost::json::value>> handle_composition_reload(
    const LifecycleHandlers& handlers, boost::json::value params);

}  // namespace halvex::lifecycle_handlers
