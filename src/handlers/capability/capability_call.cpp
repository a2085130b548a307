#include "handlers/capability/capability_call.hpp"

#include "base/plain_name.hpp"
#include "routing/neural_router/vantle_lookup.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace

boost::asio::awaitable<capability_call::CapabilityCallOutcome> handle_capability_call(
    const CapabilityHandlers& handlers, boost::json::value params) {
  if (auto target = health_check_target(params)) {
    co_return co_await check_target_health(*handlers.pipeline.router, std::move(*target));
  }
  co_return co_await capability_call::call_capability(handlers.pipeline, std::move(params));
}

}  // namespace halvex::capability_handlers
