#include "handlers/capability/capability_call.hpp"

#include "base/asio/blocking.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "host/signal_graphs.hpp"
#include "routing/neural_router/vantle_lookup.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace halvex::capability_handlers {
namespace {

namespace bj = boost::json;
using capability_call::CapabilityCallOutcome;

// The text member `name` of an object, or none.
std::optional<std::string_view> text_of(const bj::object& object, std::string_view name) {
  const bj::value* value = object.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

// The vantle named by a health check of one vantle on this gate: "capability" "health" with
// "operation" "check" (or "capability" "health.check"), a text "target", and no other gate.
std::optional<std::string> health_check_target(const bj::value& params) {
  const bj::object* object = params.if_object();
  if (object == nullptr) return std::nullopt;
  const auto capability = text_of(*object, "capability");
  const auto operation = text_of(*object, "operation");
  const bool health_check =
      operation ? capability == "health" && *operation == "check" : capability == "health.check";
  const auto target = text_of(*object, "target");
  const auto gate = text_of(*object, "gate");
  if (!health_check || !target || (gate && *gate != "local")) return std::nullopt;
  return std::string(*target);
}

CapabilityCallOutcome failed(base::ErrorChain error) {
  return CapabilityCallOutcome{std::move(error), std::nullopt};
}

// No vantle provides "health" for the others, and a relay that took the call would answer for
// itself, so the server finds the named vantle and asks it directly: healthy only when that
// vantle answers "health.check" now.
boost::asio::awaitable<CapabilityCallOutcome> check_target_health(
    neural_router::NeuralRouter& router, std::string target) {
  // The name builds a socket path: one that could leave the socket directory is refused first.
  if (auto problem = base::plain_name_problem("target", target)) {
    co_return failed(base::ErrorChain::because(std::move(*problem)));
  }
  std::string name = target;  // g++12 temps
  auto found = co_await neural_router::discover_vantle_by_name(router, std::move(name));
  if (!found) co_return failed(std::move(found).error());
  const std::string endpoint_text = found->endpoint.to_uri();
  types::TransportEndpoint endpoint = found->endpoint;  // g++12 temps
  if (!co_await neural_router::health_check_vantle(std::move(endpoint))) {
    co_return failed(base::ErrorChain::because(
        fmt::format("Vantle '{}' did not answer health.check at {}", target, endpoint_text)));
  }
  bj::object result;
  result["endpoint"] = endpoint_text;
  result["healthy"] = true;
  result["vantle"] = target;
  co_return CapabilityCallOutcome{bj::value(std::move(result)), std::nullopt};
}

// Whether the signal intercept could take `call`: only then is the file system asked. A plain
// check, so that the ordinary call pays for no stage of its own here.
bool may_be_signal(const CapabilityHandlers& handlers, const capability_call::LocalCall& call) {
  if (!handlers.graphs_dir || !handlers.dispatch_signal) return false;
  // signal_graph_exists never finds a name that cannot name a signal file, so the file system is
  // not asked then.
  return host::is_signal_tier(call.request.capability) &&
         host::may_name_signal_file(call.request.operation);
}

// The signal intercept, for a call that may_be_signal: a call to a tier whose signal graph file
// exists runs that graph, and its answer or failure is the call's. Nothing when there is no
// such file.
boost::asio::awaitable<std::optional<CapabilityCallOutcome>> try_signal_intercept(
    const CapabilityHandlers& handlers, const capability_call::LocalCall& call) {
  const auto& request = call.request;
  auto look = [&] {
    return host::signal_graph_exists(*handlers.graphs_dir, request.capability, request.operation);
  };
  if (!co_await base::on_blocking_pool(std::move(look))) co_return std::nullopt;

  base::module_logger(base::log_targets::kHandlersCapabilityCallDispatch)
      ->info("Signal intercept: {}.{} -> graph execution", request.capability, request.operation);
  bj::value fired(bj::object{{"params", request.args}, {"signal", call.semantic_method}});
  auto answer = co_await handlers.dispatch_signal(std::move(fired));  // g++12 temps
  if (!answer) co_return failed(std::move(answer).error());
  co_return capability_call::answered_on_gate(call, std::move(*answer), "signal_graph");
}

boost::asio::awaitable<CapabilityCallOutcome> ended_at_once(CapabilityCallOutcome outcome) {
  co_return outcome;
}

boost::asio::awaitable<CapabilityCallOutcome> serve_elsewhere(const CapabilityHandlers& handlers,
                                                              capability_call::GateCall call) {
  co_return co_await capability_call::serve_gate_call(handlers.routing, call);
}

// A call for this gate: the signal intercept where it may apply, else the call's own route. The
// frame, one for every call, holds the call and what its waits give back.
boost::asio::awaitable<CapabilityCallOutcome> serve_here(const CapabilityHandlers& handlers,
                                                         capability_call::LocalCall call) {
  if (may_be_signal(handlers, call)) {
    if (auto fired = co_await try_signal_intercept(handlers, call)) co_return std::move(*fired);
  }
  co_return co_await capability_call::serve_local_call(handlers.routing, call);
}

}  // namespace

// A plain function: each way the call goes is a task of its own, holding only what it needs.
boost::asio::awaitable<capability_call::CapabilityCallOutcome> handle_capability_call(
    const CapabilityHandlers& handlers, boost::json::value params) {
  if (auto target = health_check_target(params)) {
    return check_target_health(*handlers.routing.router, std::move(*target));
  }
  auto begun = capability_call::begin_capability_call(handlers.routing, std::move(params));
  if (auto* ended = std::get_if<CapabilityCallOutcome>(&begun)) {
    return ended_at_once(std::move(*ended));
  }
  if (auto* elsewhere = std::get_if<capability_call::GateCall>(&begun)) {
    return serve_elsewhere(handlers, std::move(*elsewhere));
  }
  return serve_here(handlers, std::get<capability_call::LocalCall>(std::move(begun)));
}

}  // namespace halvex::capability_handlers
