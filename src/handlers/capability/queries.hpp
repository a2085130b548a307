#pragma once

// Questions a client asks the router about one capability, without the translation and fallback
// chain of a capability call: forward one method to the capability's provider
// ("capability.route", also "neural_api.route_to_vantle"), tell where it is served
// ("capability.resolve", also "ipc.resolve"), show its whole discovered route
// ("capability.discover", also "neural_api.discover_capability" and
// "discovery.find_by_capability"), and show the routing metric log that route and resolve feed
// ("capability.metrics", also "neural_api.get_routing_metrics").
//
// Also the small readers and row builders the other query handlers of this module share.

#include "base/error_chain.hpp"
#include "base/utc_time.hpp"
#include "handlers/capability/capability_call.hpp"
#include "routing/neural_router/discovery_types.hpp"
#include "routing/neural_router/routing_metrics.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <span>
#include <string>
#include <string_view>

namespace halvex::capability_handlers {

// Params {"capability", "method", "params"?}: the provider's result of `method` called with
// "params" (whatever its type; {} when absent), unchanged. Errors: "Missing parameters",
// "Missing capability", "Missing method", discovery and forward failures unchanged (a provider's
// JSON-RPC error keeps its code and message). A success logs one routing metric.
boost::asio::awaitable<base::Result<boost::json::value>> handle_capability_route(
    const CapabilityHandlers& handlers, boost::json::value params);

// Params {"capability"} or {"domain"}: {"capability", "endpoint", "locality": "local",
// "provider_count", "resolved": true, "vantle"} from local discovery, else from a gossip
// advertisement {"capability", "gate", "locality": "remote", "provider_count": 1,
// "resolved": true, "routing": "mesh", "vantle"}. The local discovery is logged as a routing
// metric whatever its outcome.
boost::asio::awaitable<base::Result<boost::json::value>> handle_capability_resolve(
    const CapabilityHandlers& handlers, boost::json::value params);

// Params {"capability"} or {"domain"}: {"atomic_type", "capability", "primary_endpoint",
// "vantles"}, where "capability" is the route's own (a composite's name for a composite); a
// vantle whose Unix socket is gone is not "healthy". The vantles past the reply's bound
// (core::ipc::reply_list_room) are left out and counted (json::mark_cut).
boost::asio::awaitable<base::Result<boost::json::value>> handle_capability_discover(
    const CapabilityHandlers& handlers, boost::json::value params);

// {"metrics", "total_requests"}: the metric log oldest first; past the reply's bound the oldest
// rows are left out and counted (json::mark_cut), "total_requests" counting them all. Params are
// ignored.
boost::asio::awaitable<base::Result<boost::json::value>> handle_capability_metrics(
    const CapabilityHandlers& handlers, boost::json::value params);

// The member `name` of `params` when params is an object holding it as a string; none
// otherwise (a member of another type counts as absent).
const boost::json::string* text_member(const boost::json::value& params, std::string_view name);

// One row per metric: {"capability", "error" (null when absent), "latency_ms", "method",
// "request_id", "routed_through", "success", "timestamp" (with offset)}.
boost::json::object routing_metric_row(const neural_router::RoutingMetric& metric);

// The provider a local resolution names: the first member reached at the route's own endpoint,
// else the first member, else "unknown".
std::string resolved_provider_name(const neural_router::DiscoveryResult& route);

// One row per route member: {"capabilities", "endpoint" (URI), "healthy", "name"}.
boost::json::object provider_row(const neural_router::DiscoveredVantle& member);

}  // namespace halvex::capability_handlers
