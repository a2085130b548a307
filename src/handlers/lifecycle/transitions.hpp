#pragma once

// "lifecycle.resurrect", "lifecycle.apoptosis" and "lifecycle.shutdown_all": a client moves
// managed vantles through their lifecycle on demand. Each answers only once the manager's
// operation has finished; state changes only through the manager, which alone decides whether a
// recorded process may be signalled.

#include "base/error_chain.hpp"
#include "graph/lifecycle_manager/managed_vantle.hpp"
#include "handlers/lifecycle/lifecycle_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace halvex::lifecycle_handlers {

// "ecosystem_health", "resource_pressure" and "system_shutdown", matched byte for byte; every
// other text is a user request. The manager assigns the other reasons itself.
lifecycle_manager::ApoptosisReason apoptosis_reason_of(std::string_view text);

// Params: "name" (string, required). Answers {"error": "Vantle not found: <name>"} for a name
// with no record, {"message", "requested", "status": "triggered"} when the manager's attempt
// succeeded (also when it had nothing to do), {"error", "requested", "status": "failed"} when it
// failed. Fails only with "Missing parameters" or "Missing 'name' parameter".
boost::asio::awaitable<base::Result<boost::json::value>> handle_lifecycle_resurrect(
    const LifecycleHandlers& handlers, boost::json::value params);

// Params: "name" (string, required), "reason" (string, else "user_request"). Stops the vantle
// after everything that depends on it and answers {"initiated", "reason" as sent, "state":
// "apoptosis"}; an unknown name answers the same. Fails only on the params.
boost::asio::awaitable<base::Result<boost::json::value>> handle_lifecycle_apoptosis(
    const LifecycleHandlers& handlers, boost::json::value params);

// The params are not read. Stops every managed vantle and ends monitoring; the records stay.
// Answers {"message": "All vantles have been shut down", "shutdown": "complete"}; never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_lifecycle_shutdown_all(
    const LifecycleHandlers& handlers, boost::json::value params);

}  // namespace halvex::lifecycle_handlers
