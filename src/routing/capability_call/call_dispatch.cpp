#include "routing/capability_call/internal/call_dispatch.hpp"

#include "base/elapsed.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/delivery.hpp"
#include "routing/capability_call/internal/mesh_relay.hpp"
#include "routing/capability_call/internal/routing_trace.hpp"
#include "routing/learned_routing/utilization.hpp"
#include "routing/neural_router/discovery.hpp"
#include "routing/neural_router/discovery_composite.hpp"
#include "routing/neural_router/discovery_gossip.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "routing/neural_router/provider_liveness.hpp"
#include "routing/neural_router/routing_metrics.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::capability_call {

namespace bj = boost::json;

namespace {

// The name of the route member reached at the route's own endpoint.
std::optional<std::string> member_at_endpoint(const neural_router::DiscoveryResult& route) {
  for (const auto& member : route.vantles) {
    if (member.endpoint == route.primary_endpoint) return member.name.str();
  }
  return std::nullopt;
}

// Whether another route may take a call whose forward failed with `error`: when nothing of it was
// sent, or when the peer answered with an error of its own. Not when the peer may have taken the
// call and said nothing of it (cut off, timed out, an answer without a result): sent on, the call
// would run twice.
bool another_route_may_take(const neural_router::ForwardError& error) {
  return error.provider_error.has_value() || core::ipc::failed_before_delivery(error.chain);
}

// The Roduv Ozuvuz relay: the semantic method sent to the Tower's discovery member. Nothing when
// there is no Tower or another route may take the call; the direct route follows then. A forward
// the Tower may have taken unanswered is the call's failure.
boost::asio::awaitable<std::optional<CapabilityCallOutcome>> try_tower_relay(
    const CallRouting& routing, const CapabilityCallRequest& call,
    const std::string& semantic_method, std::chrono::steady_clock::time_point start) {
  auto& router = *routing.router;
  auto tower = co_await neural_router::discover_tower_atomic(router);
  if (!tower) co_return std::nullopt;

  const bool kavrel = is_neural_api_endpoint(tower->primary_endpoint);
  auto answer = co_await neural_router::forward_pooled_jsonrpc(
      router, tower->primary_endpoint, semantic_method, call.args, forward_timeout(router, call),
      kavrel);
  const auto log = base::module_logger(base::log_targets::kHandlersCapabilityCallDispatch);
  if (!answer) {
    // The direct route would send the call again where the Tower may have taken it already.
    if (!another_route_may_take(answer.error())) {
      co_return call_failed(answer.error().chain);
    }
    log->debug("Roduv Ozuvuz relay failed for {}: {}, falling back to direct routing",
               semantic_method, answer.error().message());
    co_return std::nullopt;
  }
  const auto elapsed = base::whole_ms_since(start);
  log->trace("   ✓ {} completed in {}ms via Roduv Ozuvuz relay", semantic_method, elapsed);
  std::string relaying = member_at_endpoint(*tower).value_or(
      tower->vantles.empty() ? std::string("tower_atomic") : tower->vantles.back().name.str());
  co_return call_succeeded(call, std::move(*answer), [&] {
    return std::vector<RoutePhase>{
        RouteResolved{call.capability, "tower_atomic", semantic_method},
        EndpointResolved{std::move(relaying), tower->primary_endpoint.to_uri()},
        Forwarded{elapsed}};
  });
}

// The direct route: the bare operation sent to the discovered provider, with the mesh relay
// after a failed forward, and a gossip hint and the mesh relay when discovery finds nothing.
boost::asio::awaitable<CapabilityCallOutcome> dispatch_direct(
    const CallRouting& routing, const CapabilityCallRequest& call,
    const std::string& semantic_method, std::chrono::steady_clock::time_point start) {
  auto& router = *routing.router;
  const auto log = base::module_logger(base::log_targets::kHandlersCapabilityCallDispatchDirect);
  log->debug("No translation for {}, attempting direct route", semantic_method);
  const bool domain_kavrel = routing.translations->read([&](const auto& registry) {
    const auto& domains = registry.kavrel_domains();
    const auto it = domains.find(call.capability);
    return it != domains.end() && it->second;
  });

  std::string capability = call.capability;
  auto discovered = co_await neural_router::discover_capability(router, std::move(capability));
  if (discovered) {
    const auto& route = *discovered;
    const std::string first_provider = member_at_endpoint(route).value_or(
        route.vantles.empty() ? std::string("unknown") : route.vantles.front().name.str());
    Dispatch dispatch{&route.primary_endpoint, first_provider};
    const bool kavrel = domain_kavrel || is_neural_api_endpoint(route.primary_endpoint);
    auto answer = co_await neural_router::forward_pooled_jsonrpc(
        router, route.primary_endpoint, call.operation, call.args, forward_timeout(router, call),
        kavrel);
    if (!answer) {
      const ForwardTo forward_to = [&](const types::TransportEndpoint& endpoint) {
        return neural_router::forward_pooled_jsonrpc(
            router, endpoint, call.operation, call.args, forward_timeout(router, call),
            domain_kavrel || is_neural_api_endpoint(endpoint));
      };
      co_await go_past_refusals(route, forward_to, dispatch, answer);
    }
    const auto elapsed = base::whole_ms_since(start);
    neural_router::record_call_outcome(router, call.capability, dispatch.provider,
                                       answer.has_value(), elapsed);
    if (answer) {
      co_return call_succeeded(call, std::move(*answer), [&] {
        return std::vector<RoutePhase>{
            RouteResolved{call.capability, "", call.operation},
            EndpointResolved{std::string(dispatch.provider), dispatch.endpoint->to_uri()},
            Forwarded{elapsed}};
      });
    }
    // The relay would run the call again where the provider may have taken it already.
    if (!another_route_may_take(answer.error())) {
      co_return call_failed(answer.error().chain);
    }
    log->debug("Forward to {} failed ({}), trying mesh fallback", dispatch.endpoint->to_uri(),
               answer.error().full());
    auto relayed = co_await answer_via_mesh(router, call, semantic_method, start);
    if (relayed) co_return std::move(*relayed);
    co_return call_failed(answer.error().chain);
  }

  std::string gossip_capability = call.capability;
  auto hint = co_await neural_router::discover_via_gossip(router, std::move(gossip_capability));
  if (hint) {
    log->debug("Gossip hint: {}.{} → {} @ {}", call.capability, call.operation, hint->vantle,
               hint->gate);
    RelayTarget target{hint->gate, hint->vantle};
    auto relayed = co_await relay_targeted(router, call, std::move(target));
    if (relayed) {
      co_return call_succeeded(call, std::move(*relayed), [&] {
        return std::vector<RoutePhase>{
            RouteResolved{call.capability, "gossip→" + hint->vantle, semantic_method},
            Forwarded{base::whole_ms_since(start)}};
      });
    }
  }
  auto relayed = co_await answer_via_mesh(router, call, semantic_method, start);
  if (relayed) co_return std::move(*relayed);
  co_return call_failed(discovered.error());
}

}  // namespace

boost::asio::awaitable<void> go_past_refusals(const neural_router::DiscoveryResult& route,
                                              const ForwardTo& forward_to, Dispatch& dispatch,
                                              neural_router::RelayResult& answer) {
  // Each member is tried at most once: a refused listener is not marked gone, so the members
  // tried are what keeps the search from coming back to it.
  std::vector<const types::TransportEndpoint*> tried{dispatch.endpoint};
  for (std::size_t left = route.vantles.size();
       left > 0 && !answer &&
       neural_router::call_goes_past(*dispatch.endpoint, answer.error().chain);
       --left) {
    const neural_router::DiscoveredVantle* next =
        neural_router::next_live_member(route.vantles, tried);
    if (next == nullptr) co_return;
    const auto log = base::module_logger(base::log_targets::kHandlersCapabilityCallDispatch);
    if (auto refused = core::ipc::refused_listener_reason(answer.error().chain)) {
      log->info("   ↪ {}; going on to {} at {}", *refused, next->name.view(),
                next->endpoint.to_uri());
    } else {
      log->info("   ↪ {} refuses connections; going on to {} at {}", dispatch.endpoint->to_uri(),
                next->name.view(), next->endpoint.to_uri());
    }
    dispatch = Dispatch{&next->endpoint, next->name.view()};
    tried.push_back(dispatch.endpoint);
    auto forwarding = forward_to(next->endpoint);  // g++12 temps
    answer = co_await std::move(forwarding);
  }
}

CapabilityCallOutcome call_failed(base::ErrorChain error) {
  return CapabilityCallOutcome{std::move(error), std::nullopt};
}

boost::asio::awaitable<std::optional<CapabilityCallOutcome>> answer_via_mesh(
    neural_router::NeuralRouter& router, const CapabilityCallRequest& call,
    const std::string& method, std::chrono::steady_clock::time_point start) {
  std::string routing = "any";
  auto relayed = co_await relay_via_mesh(router, call, std::move(routing), std::nullopt);
  if (!relayed) co_return std::nullopt;
  co_return call_succeeded(call, std::move(*relayed), [&] {
    return std::vector<RoutePhase>{RouteResolved{call.capability, "mesh_relay", method},
                                   Forwarded{base::whole_ms_since(start)}};
  });
}

CapabilityCallOutcome traced_success(const CapabilityCallRequest& call, json::Relayed result,
                                     const std::vector<RoutePhase>& phases) {
  return CapabilityCallOutcome{std::move(result),
                               bj::value(build_routing_trace(phases, call.capability))};
}

LocalCall begin_local_call(const CallRouting& routing, CapabilityCallRequest call,
                           std::chrono::steady_clock::time_point start) {
  base::module_logger(base::log_targets::kHandlersCapabilityCallDispatch)
      ->trace("capability.call: {}.{}", call.capability, call.operation);
  std::string semantic_method = call.semantic_method();
  // Every call served here is counted, whichever path serves it. The map is bounded: past its
  // size a new name is simply not tracked.
  routing.router->update_utilization(
      [&](auto& stats) { learned_routing::record_method_call(stats, semantic_method); });
  return LocalCall{std::move(call), std::move(semantic_method), start};
}

CapabilityCallOutcome answered_on_gate(const LocalCall& call, bj::value result,
                                       std::string_view answered_by) {
  return call_succeeded(call.request, std::move(result), [&] {
    return std::vector<RoutePhase>{
        RouteResolved{call.request.capability, std::string(answered_by), call.semantic_method},
        Forwarded{base::whole_ms_since(call.start)}};
  });
}

namespace {

// A call that no translation covers: a tower's relay where one answers, else the provider
// discovery finds for the capability.
boost::asio::awaitable<CapabilityCallOutcome> serve_untranslated_call(const CallRouting& routing,
                                                                      const LocalCall& local) {
  const CapabilityCallRequest& call = local.request;
  const std::string& semantic_method = local.semantic_method;
  if (auto relayed = co_await try_tower_relay(routing, call, semantic_method, local.start)) {
    co_return std::move(*relayed);
  }
  co_return co_await dispatch_direct(routing, call, semantic_method, local.start);
}

}  // namespace

// A plain function: the path it chooses is the caller's next frame, with none between.
boost::asio::awaitable<CapabilityCallOutcome> serve_local_call(const CallRouting& routing,
                                                               const LocalCall& local) {
  auto entry =
      routing.translations->read([&](const auto& registry) -> std::optional<TranslatedRoute> {
        const auto* found = registry.find(local.semantic_method);
        if (found == nullptr) return std::nullopt;
        return TranslatedRoute::of(*found);
      });
  if (entry) {
    return dispatch_translated_call(std::move(*entry), local.start, routing, local.request,
                                    local.semantic_method);
  }
  return serve_untranslated_call(routing, local);
}

}  // namespace halvex::capability_call
