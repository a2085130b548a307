/*
 * Hands a capability call to whichever vantle discovery finds for "relay" and turns the reply into
 * an optional value. The targeted entry only adds a gate and vantle to the general one, which
 * discovers the relay, wraps the call in a new request, forwards it and unwraps the answer. A
 * missing relay and a failed forward both end as nothing, so a caller cannot tell them apart
 * except through the debug log.
 */
#include "routing/capability_call/internal/mesh_relay.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "routing/capability_call/internal/routing_trace.hpp"
#include "routing/neural_router/discovery_composite.hpp"
#include "routing/neural_router/forwarding.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace halvex::capability_call {

namespace bj = boost::json;

namespace {

// Serves the log line alone: an answer that is no object, or a member that is absent or not a
// string, reads as "unknown" instead of failing the relay.
std::string text_member_or_unknown(const bj::value& answer, std::string_view name) {
  if (const bj::object* object = answer.if_object()) {
    if (const bj::value* member = object->if_contains(name);
        member != nullptr && member->is_string()) {
      return std::string(member->get_string());
    }
  }
  return "unknown";
}

}  // namespace

// With a router limit of 30 s, a call asking for 5 s gets 5 s, and one asking for 60 s or naming
// no timeout gets 30 s.
std::chrono::nanoseconds forward_timeout(const neural_router::NeuralRouter& router,
                                         const CapabilityCallRequest& call) {
  if (!call.timeout) return router.request_timeout();
  return std::min<std::chrono::nanoseconds>(*call.timeout, router.request_timeout());
}

// The router and the call are held by reference across the waits, so both must outlive the awaited
// task.
boost::asio::awaitable<std::optional<bj::value>> relay_via_mesh(neural_router::NeuralRouter& router,
                                                                const CapabilityCallRequest& call,
                                                                std::string routing,
                                                                std::optional<RelayTarget> target) {
  // A missing relay provider is an ordinary answer here: the caller reports its own failure.
  std::string relay_capability = "relay";
  auto relay =
      co_await neural_router::discover_with_fallback_mapping(router, std::move(relay_capability));
  if (!relay) co_return std::nullopt;

  const auto log = base::module_logger(base::log_targets::kHandlersCapabilityCallMesh);
  log->debug("Lyrion mesh dispatch ({}): {}.{} via {}", routing, call.capability, call.operation,
             relay->endpoint.to_uri());

  bj::object params;
  params["capability"] = call.capability;
  params["operation"] = call.operation;
  params["params"] = call.args;
  params["routing"] = routing;
  // Gate and vantle travel together or not at all; the call's timeout is not put into the request
  // and bounds only this forward.
  if (target) {
    params["target_gate"] = target->gate;
    params["target_vantle"] = target->vantle;
  }
  // The relay gets the call's own limit or 15 s, never more than the router allows a forward.
  const std::chrono::nanoseconds wanted =
      call.timeout ? std::chrono::nanoseconds(*call.timeout) : std::chrono::seconds(15);
  const auto timeout = std::min(wanted, router.request_timeout());
  const bool kavrel = is_neural_api_endpoint(relay->endpoint);

  const std::string method = "capability.call";
  const bj::value body(std::move(params));
  auto relayed = co_await neural_router::forward_pooled_jsonrpc(router, relay->endpoint, method,
                                                                body, timeout, kavrel);
  if (!relayed) {
    log->debug("Lyrion mesh dispatch failed for {}.{}: {}", call.capability, call.operation,
               relayed.error().message());
    co_return std::nullopt;
  }
  // The mesh's answer is looked into, so it is read whole.
  bj::value answer = std::move(*relayed).document();
  // Logged before unwrapping, since provider and gate are read beside "result" and would be lost
  // with the outer object.
  log->debug("Lyrion mesh resolved: {}.{} → {} @ {}", call.capability, call.operation,
             text_member_or_unknown(answer, "provider"), text_member_or_unknown(answer, "gate"));
  if (const bj::object* object = answer.if_object()) {
    // Copied out because it points into the local answer. {"result": null} gives a present null,
    // which differs from the empty optional of a failed relay; {"ok": true} has no "result" and is
    // returned whole.
    if (const bj::value* result = object->if_contains("result")) co_return *result;
  }
  co_return std::move(answer);
}

boost::asio::awaitable<std::optional<bj::value>> relay_targeted(neural_router::NeuralRouter& router,
                                                                const CapabilityCallRequest& call,
                                                                RelayTarget target) {
  base::module_logger(base::log_targets::kHandlersCapabilityCallMesh)
      ->debug("Targeted mesh dispatch: {}.{} → {} @ {}", call.capability, call.operation,
              target.vantle, target.gate);
  // The target is moved only here, after the log line above has read its names.
  std::optional<RelayTarget> named(std::move(target));
  std::string routing = "targeted";
  co_return co_await relay_via_mesh(router, call, std::move(routing), std::move(named));
}

}  // namespace halvex::capability_call
