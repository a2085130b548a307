#pragma once

// "lifecycle.register": puts a vantle under the lifecycle manager's care, incubating, and counts
// one change of the topology. Start-up discovery and vantle announcements call it directly.

#include "base/error_chain.hpp"
#include "handlers/lifecycle/lifecycle_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::lifecycle_handlers {

// Params: "name" and "socket_path" (strings, required), "pid" (a non-negative integer up to
// 4294967295, else none), "binary_path" (a string selects registration with a binary, with
// "node_id" or the name as node id), "deployment_node" (a graph node's JSON form, read only
// without a binary; unreadable counts as absent). Fails with "Missing parameters",
// "Missing 'name' parameter" or "Missing 'socket_path' parameter", with the manager's refusal of
// a name that is not plain, or of a new name once it manages as many vantles as it may, before
// anything changes.
// Answers {"binary_path", "pid", "registered", "socket_path", "state": "incubating",
// "topology_version"}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_lifecycle_register(
    const LifecycleHandlers& handlers, boost::json::value params);

// As handle_lifecycle_register, for a vantle a discovery run found: a name already managed is
// refreshed (lifecycle_manager::Reregistration::kRefresh), not replaced.
boost::asio::awaitable<base::Result<boost::json::value>> handle_lifecycle_register_found(
    const LifecycleHandlers& handlers, boost::json::value params);

}  // namespace halvex::lifecycle_handlers
