#pragma once

// "lifecycle.status" and "lifecycle.get": read-only views of the lifecycle manager's records, one
// line per vantle or one vantle whole. Neither changes anything nor logs.

#include "base/error_chain.hpp"
#include "graph/lifecycle_manager/managed_vantle.hpp"
#include "handlers/lifecycle/lifecycle_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <vector>

namespace halvex::lifecycle_handlers {

// One row per record, in the given order: {"details": lifecycle_state_details, "name", "state"}.
boost::json::array lifecycle_status_rows(
    const std::vector<lifecycle_manager::ManagedVantle>& vantles);

// Params are not read. Answers {"count", "healthy" (rows whose state is "active"), "vantles"}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_lifecycle_status(
    const LifecycleHandlers& handlers, boost::json::value params);

// Params {"name": string}, matched exactly. Answers the whole record, or {"error": "Vantle not
// found: {name}"} for a name the manager does not hold. Fails only with "Missing parameters"
// or "Missing 'name' parameter".
boost::asio::awaitable<base::Result<boost::json::value>> handle_lifecycle_get(
    const LifecycleHandlers& handlers, boost::json::value params);

}  // namespace halvex::lifecycle_handlers
