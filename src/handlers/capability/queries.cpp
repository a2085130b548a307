/*
 * Answers questions about one capability by asking the router in handlers.routing, and reports the
 * router's own log of past answers. A request is checked first, then goes through discovery, and
 * the discovered route is either used for a forwarded call or turned into a JSON reply. Routing
 * and resolving write RoutingMetric records to the router, and the metrics query reads them back,
 * so the two sides meet in that log alone. The two list replies, discovery and metrics, are cut to
 * the reply's room with a ListBudget and ListCut. Boost.JSON objects keep insertion order, so the
 * order of the assignments is the order a client sees.
 */
#include "handlers/capability/queries.hpp"

#include "base/json/list_budget.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/uuid.hpp"
#include "core/ipc/reply_bound.hpp"
#include "routing/neural_router/discovery.hpp"
#include "routing/neural_router/discovery_gossip.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "routing/neural_router/provider_liveness.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace halvex::capability_handlers {

namespace bj = boost::json;

namespace {

// Reads the steady clock, which does not go backwards, so the difference is not negative and the
// cast to unsigned keeps its value. Part milliseconds are dropped: 1.9 ms gives 1, and 0.4 ms
// gives 0.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The capability that resolve and discover are asked about: "capability" when it is text, else
// "domain". A domain is not told apart from a capability name; both go to discovery as given.
base::Result<std::string> capability_or_domain(const bj::value& params) {
  // Null params get their own message. Other values that are not objects, such as a number or an
  // array, pass this line and end at the last error, because text_member finds nothing in them. An
  // empty "capability" text still counts as present and wins over "domain".
  if (params.is_null()) return base::ErrorChain::because("Missing parameters");
  if (const auto* capability = text_member(params, "capability")) return std::string(*capability);
  if (const auto* domain = text_member(params, "domain")) return std::string(*domain);
  return base::ErrorChain::because("Missing 'capability' or 'domain' parameter");
}

// Copies the names in route order, so a metric can hold them independently of the route.
std::vector<std::string> member_names(const neural_router::DiscoveryResult& route) {
  std::vector<std::string> names;
  names.reserve(route.vantles.size());
  for (const auto& member : route.vantles) names.push_back(member.name.str());
  return names;
}

// Rebuilds the object with its members in key order. The pointers from members_by_key refer into
// `object`, which therefore has to stay unchanged until the loop has copied the values.
bj::object sorted_members(const bj::object& object) {
  const auto members = json::members_by_key(object);
  bj::object sorted;
  sorted.reserve(members.size());
  for (const auto* member : members) sorted.emplace(member->key(), member->value());
  return sorted;
}

}  // namespace

// The result points into `params`: it is valid while params lives unchanged, so a caller that
// moves params has to copy the text first. An empty string gives a pointer, not null.
const bj::string* text_member(const bj::value& params, std::string_view name) {
  const auto* object = params.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(name);
  return member == nullptr ? nullptr : member->if_string();
}

// With members a at X and b at Y, a primary endpoint Y gives "b", and a primary endpoint Z matches
// neither and gives "a". When two members share the primary endpoint, the earlier one is named.
std::string resolved_provider_name(const neural_router::DiscoveryResult& route) {
  for (const auto& member : route.vantles) {
    if (member.endpoint == route.primary_endpoint) return member.name.str();
  }
  if (!route.vantles.empty()) return route.vantles.front().name.str();
  return "unknown";
}

// The timestamp is overwritten with its offset form before sorting, so the sorted copy carries the
// final value.
bj::object routing_metric_row(const neural_router::RoutingMetric& metric) {
  bj::object row = metric.to_json_value();
  row["timestamp"] = base::to_rfc3339_offset(metric.timestamp);
  return sorted_members(row);
}

// Keys are assigned in alphabetical order, so this row needs no sorted_members pass. "healthy" is
// copied as the member holds it, so sockets have to be marked before rows are built.
bj::object provider_row(const neural_router::DiscoveredVantle& member) {
  bj::array capabilities;
  capabilities.reserve(member.capabilities.size());
  for (const auto& capability : member.capabilities) capabilities.emplace_back(capability);
  bj::object row;
  row["capabilities"] = std::move(capabilities);
  row["endpoint"] = member.endpoint.to_uri();
  row["healthy"] = member.healthy;
  row["name"] = member.name.view();
  return row;
}

// Discovers the capability, forwards the method to the route's primary endpoint and returns the
// answer. A failed check, discovery or forward returns before the metric is built, so this handler
// logs successes alone, which is why `success` is a plain true. `params` is held by value in the
// coroutine, which keeps the text pointers valid.
boost::asio::awaitable<base::Result<bj::value>> handle_capability_route(
    const CapabilityHandlers& handlers, bj::value params) {
  const auto start = std::chrono::steady_clock::now();
  std::string request_id = base::Uuid::random_v4().to_string();

  if (params.is_null()) co_return base::ErrorChain::because("Missing parameters");
  const auto* capability_text = text_member(params, "capability");
  if (capability_text == nullptr) co_return base::ErrorChain::because("Missing capability");
  const auto* method_text = text_member(params, "method");
  if (method_text == nullptr) co_return base::ErrorChain::because("Missing method");
  std::string capability(*capability_text);
  std::string method(*method_text);
  // Only an absent "params" becomes {}. An explicit null is a present member and is forwarded as
  // null.
  bj::value call_params = bj::object();
  if (const auto* object = params.if_object()) {
    if (const auto* given = object->if_contains("params")) call_params = *given;
  }

  const auto log = base::module_logger(base::log_targets::kHandlersCapabilityRouting);
  log->info("🔀 Route: {} -> {}", method, capability);

  auto& router = *handlers.routing.router;
  // Discovery consumes its argument, while the name is needed again for the metric, so a copy is
  // handed over.
  std::string asked = capability;
  auto route = co_await neural_router::discover_capability(router, std::move(asked));
  if (!route) co_return std::move(route).error();

  // Copied out rather than moved, because the route is read again for the member names after the
  // call.
  types::TransportEndpoint endpoint = route->primary_endpoint;
  std::string forwarded_method = method;
  auto answer = co_await neural_router::forward_by_transport(
      router, std::move(endpoint), std::move(forwarded_method), std::move(call_params));
  if (!answer) co_return std::move(answer.error().chain);

  // Covers discovery and the provider's call, and is taken before log_metric so that writing the
  // log does not count.
  const std::uint64_t latency_ms = elapsed_ms(start);
  neural_router::RoutingMetric metric;
  // The request id, capability and method are moved from here on, so code below must not read
  // them; the last log line uses the latency alone.
  metric.request_id = base::SharedText(std::move(request_id));
  metric.capability = base::SharedText(std::move(capability));
  metric.method = base::SharedText(std::move(method));
  // Lists the whole route's members, not just the one at the primary endpoint that took the call.
  metric.routed_through = member_names(*route);
  metric.latency_ms = latency_ms;
  metric.success = true;
  metric.timestamp = base::now_utc();
  co_await neural_router::log_metric(router, std::move(metric));

  log->info("   ✓ Routed in {}ms", latency_ms);
  co_return std::move(*answer);
}

// Tries local discovery, logs its outcome, and falls back to gossip if it failed. No provider is
// called here: the reply only tells where the capability is served.
boost::asio::awaitable<base::Result<bj::value>> handle_capability_resolve(
    const CapabilityHandlers& handlers, bj::value params) {
  const auto start = std::chrono::steady_clock::now();
  std::string request_id = base::Uuid::random_v4().to_string();

  auto asked = capability_or_domain(params);
  if (!asked) co_return std::move(asked).error();
  // Being const, the name cannot be moved away by accident; discovery and gossip get copies, and
  // the replies and log lines still read it.
  const std::string capability = std::move(*asked);

  const auto log = base::module_logger(base::log_targets::kHandlersCapabilityRouting);
  log->debug("capability.resolve: {}", capability);

  auto& router = *handlers.routing.router;
  std::string discovering = capability;
  auto route = co_await neural_router::discover_capability(router, std::move(discovering));
  // Measured before the gossip step, so the metric holds local discovery time. The gossip log line
  // reads the clock again and covers both steps.
  const std::uint64_t latency_ms = elapsed_ms(start);

  // The local discovery is recorded whatever its outcome, before any gossip: a capability that
  // only gossip resolves still shows as a failed local lookup.
  neural_router::RoutingMetric metric;
  metric.request_id = base::SharedText(std::move(request_id));
  metric.capability = base::SharedText(capability);
  metric.method = base::SharedText("capability.resolve");
  // The route may be read only on success; after a failure the list of names stays as the new
  // metric had it and `error` is filled instead.
  if (route) metric.routed_through = member_names(*route);
  metric.latency_ms = latency_ms;
  metric.success = route.has_value();
  metric.timestamp = base::now_utc();
  if (!route) metric.error = route.error().message();
  co_await neural_router::log_metric(router, std::move(metric));

  if (route) {
    const std::string provider = resolved_provider_name(*route);
    log->info("   ✓ Resolved {} → {} in {}ms", capability, provider, latency_ms);
    bj::object resolution;
    resolution["capability"] = capability;
    resolution["endpoint"] = route->primary_endpoint.to_uri();
    resolution["locality"] = "local";
    // Counts the members of the route without looking at their health.
    resolution["provider_count"] = route->vantles.size();
    resolution["resolved"] = true;
    resolution["vantle"] = provider;
    co_return bj::value(std::move(resolution));
  }

  std::string gossiping = capability;
  auto hint = co_await neural_router::discover_via_gossip(router, std::move(gossiping));
  // When gossip has no hint either, the caller gets the local discovery error. The route is known
  // to hold one, since the success branch above has returned.
  if (!hint) co_return std::move(route).error();
  log->info("   ✓ Resolved {} → {} @ {} via gossip in {}ms", capability, hint->vantle, hint->gate,
            elapsed_ms(start));
  bj::object resolution;
  resolution["capability"] = capability;
  resolution["gate"] = hint->gate;
  resolution["locality"] = "remote";
  resolution["provider_count"] = 1;
  resolution["resolved"] = true;
  resolution["routing"] = "mesh";
  resolution["vantle"] = hint->vantle;
  co_return bj::value(std::move(resolution));
}

boost::asio::awaitable<base::Result<bj::value>> handle_capability_discover(
    const CapabilityHandlers& handlers, bj::value params) {
  auto asked = capability_or_domain(params);
  if (!asked) co_return std::move(asked).error();
  std::string capability = std::move(*asked);

  base::module_logger(base::log_targets::kHandlersCapabilityRouting)
      ->info("🔍 Discover capability: {}", capability);
  // Has to be copied before the next statement moves the name away; the second discovery needs it.
  std::string asked_again = capability;
  auto route =
      co_await neural_router::discover_capability(*handlers.routing.router, std::move(capability));
  if (!route) co_return std::move(route).error();
  // A route's health is reported as it stands: a member whose socket is gone, or refuses
  // connections, is not healthy, also where discovery had no choice to make and so did not look.
  // A member newly found refusing may be the one discovery chose: the choice is made again, now
  // passing it over.
  if (neural_router::mark_absent_sockets(route->vantles)) {
    // The new route replaces the old one along with its health marks, so it has to be marked
    // again. The result of that second marking is not looked at, which limits the work to one
    // repeat.
    route = co_await neural_router::discover_capability(*handlers.routing.router,
                                                        std::move(asked_again));
    if (!route) co_return std::move(route).error();
    neural_router::mark_absent_sockets(route->vantles);
  }

  bj::object discovery;
  discovery["atomic_type"] = route->atomic_type
                                 ? bj::value(neural_router::to_string(*route->atomic_type))
                                 : bj::value(nullptr);
  discovery["capability"] = route->capability.view();
  discovery["primary_endpoint"] = route->primary_endpoint.to_uri();
  json::ListBudget budget(core::ipc::reply_list_room());
  json::ListCut cut(budget);
  discovery["vantles"] = json::cut_rows(route->vantles, cut, provider_row);
  json::mark_cut(discovery, "vantles", cut.omitted());
  co_return bj::value(std::move(discovery));
}

// Copies the log, then walks it from newest to oldest until the reply is full, and finally turns
// the kept rows round.
boost::asio::awaitable<base::Result<bj::value>> handle_capability_metrics(
    const CapabilityHandlers& handlers, bj::value /*params*/) {
  // The rows are built after the lock is released: the copy is the snapshot.
  const auto metrics = handlers.routing.router->with_metrics(
      [](const std::vector<neural_router::RoutingMetric>& list) { return list; });
  // Past the reply's bound the oldest rows are the ones left out: the rows kept are the newest
  // that fit, still oldest first.
  json::ListBudget budget(core::ipc::reply_list_room());
  json::ListCut cut(budget);
  std::vector<bj::value> newest_first;
  for (auto metric = metrics.rbegin(); metric != metrics.rend(); ++metric) {
    // The row has to be built before the decision, since the cut judges the finished JSON.
    bj::value row = routing_metric_row(*metric);
    if (!cut.keep(row)) {
      // The distance to rend() counts the refused row and those older than it; the refused row is
      // taken off. With 10 metrics and 3 kept, the distance is 7 and 6 is passed.
      cut.leave_out(static_cast<std::size_t>(metrics.rend() - metric) - 1);
      // Stopping at the first refusal keeps the rows an unbroken run of the newest, even if an
      // older, smaller one would still fit.
      break;
    }
    newest_first.push_back(std::move(row));
  }
  bj::array rows;
  rows.reserve(newest_first.size());
  for (auto row = newest_first.rbegin(); row != newest_first.rend(); ++row) {
    rows.push_back(std::move(*row));
  }
  bj::object answer;
  answer["metrics"] = std::move(rows);
  json::mark_cut(answer, "metrics", cut.omitted());
  answer["total_requests"] = metrics.size();
  co_return bj::value(std::move(answer));
}

}  // namespace halvex::capability_handlers
