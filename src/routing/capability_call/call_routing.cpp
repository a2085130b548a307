/*
 * Takes a capability call from its raw params to the point where it is served.
 * begin_capability_call reads the params and, without waiting, either fails, hands back a GateCall
 * or passes the request on to begin_local_call. serve_gate_call then carries out a GateCall: it
 * looks the gate up in the shared registry, forwards to it when found, and otherwise tries the
 * mesh. The start instant taken in the first step travels with the call, so elapsed times in logs
 * and traces also cover the reading of the params.
 */
#include "routing/capability_call/call_routing.hpp"

#include "base/elapsed.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "routing/capability_call/call_request.hpp"
#include "routing/capability_call/gate_registry.hpp"
#include "routing/capability_call/internal/call_dispatch.hpp"
#include "routing/capability_call/internal/mesh_relay.hpp"
#include "routing/capability_call/internal/routing_trace.hpp"
#include "routing/neural_router/forwarding.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::capability_call {

namespace bj = boost::json;

namespace {

// ["lab", "edge"], [] when there are none.
std::string quoted_list(const std::vector<std::string>& names) {
  // The opening bracket counts as one character, so a size above 1 means a name is already written
  // and a comma is due.
  std::string out = "[";
  for (const auto& name : names) {
    if (out.size() > 1) out.append(", ");
    out.append(fmt::format("\"{}\"", name));
  }
  out.append("]");
  return out;
}

}  // namespace

// A coroutine that keeps only references to its arguments: the caller must keep both alive until
// it finishes.
boost::asio::awaitable<CapabilityCallOutcome> serve_gate_call(const CallRouting& routing,
                                                              const GateCall& gate_call) {
  const CapabilityCallRequest& call = gate_call.request;
  const std::string& gate = gate_call.gate;
  const auto start = gate_call.start;
  auto& router = *routing.router;
  // The lookup returns the endpoint by value, so nothing inside the registry is referred to across
  // the waits below.
  const auto remote =
      routing.gates->read([&](const GateRegistry& gates) { return gates.get_remote(gate); });
  if (remote) {
    const auto log = base::module_logger(base::log_targets::kHandlersCapabilityCallGate);
    const std::string semantic_method = call.semantic_method();
    log->debug("   Cross-gate routing: {} → gate '{}' @ {}", semantic_method, gate,
               remote->to_uri());
    // No "gate" member: the remote gate serves the call as its own.
    bj::object params;
    params["capability"] = call.capability;
    params["operation"] = call.operation;
    params["args"] = call.args;
    const std::string method = "capability.call";
    const bj::value body(std::move(params));
    auto answer = co_await neural_router::forward_pooled_jsonrpc(router, *remote, method, body,
                                                                 forward_timeout(router, call),
                                                                 is_neural_api_endpoint(*remote));
    if (!answer) co_return call_failed(answer.error().chain);
    // Measured once, so that the log line and the trace carry the same number.
    const auto elapsed = base::whole_ms_since(start);
    log->trace("   {} completed in {}ms via gate '{}'", semantic_method, elapsed, gate);
    co_return call_succeeded(call, std::move(*answer), [&] {
      return std::vector<RoutePhase>{RouteResolved{call.capability, gate, "capability.call"},
                                     EndpointResolved{gate, remote->to_uri()}, Forwarded{elapsed}};
    });
  }

  // The gate name itself is not passed on: the mesh routes the call wherever it can be served.
  std::string mesh_routing = "any";
  auto relayed = co_await relay_via_mesh(router, call, std::move(mesh_routing), std::nullopt);
  if (relayed) {
    // No endpoint phase here, as none was looked up; for gate "lab" the trace names the provider
    // "relay:lab".
    co_return call_succeeded(call, std::move(*relayed), [&] {
      return std::vector<RoutePhase>{
          RouteResolved{call.capability, "relay:" + gate, "capability.call"},
          Forwarded{base::whole_ms_since(start)}};
    });
  }
  // Read anew after the relay attempt, so the message lists the gates registered at the moment of
  // failure.
  const auto known_gates =
      routing.gates->read([](const GateRegistry& gates) { return gates.gate_names(); });
  co_return call_failed(base::ErrorChain::because(fmt::format(
      "Gate '{}' is not registered and relay fallback unavailable. Register it via graph env or "
      "route.register before targeting it. Known gates: {}",
      gate, quoted_list(known_gates))));
}

BegunCall begin_capability_call(const CallRouting& routing, bj::value params) {
  const auto start = std::chrono::steady_clock::now();
  // Tested before parsing, which would report null params as a missing 'capability' instead.
  if (params.is_null()) return call_failed(base::ErrorChain::because("Missing parameters"));
  auto call = parse_capability_call(std::move(params));
  if (!call) return call_failed(call.error());

  if (call->gate && *call->gate != "local") {
    // Copied before the request is moved: the braces initialise left to right, so call->gate would
    // already be moved from.
    std::string gate = *call->gate;
    return GateCall{std::move(*call), std::move(gate), start};
  }
  if (call->gate) {
    base::module_logger(base::log_targets::kHandlersCapabilityCallGate)
        ->trace("capability.call: gate='local', routing locally");
  }
  return begin_local_call(routing, std::move(*call), start);
}

}  // namespace halvex::capability_call
