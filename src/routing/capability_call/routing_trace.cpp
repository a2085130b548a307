#include "routing/capability_call/internal/routing_trace.hpp"

#include "host/neural_api_socket.hpp"

#include <boost/json/array.hpp>

#include <optional>
#include <type_traits>

namespace halvex::capability_call {

namespace bj = boost::json;

bj::object build_routing_trace(const std::vector<RoutePhase>& phases, std::string_view capability) {
  bj::array names;
  std::string traced_capability(capability);
  std::optional<std::string> provider;
  std::optional<std::string> method;
  std::optional<std::string> endpoint;
  std::uint64_t elapsed = 0;
  for (const auto& phase : phases) {
    std::visit(
        [&](const auto& step) {
          using Step = std::decay_t<decltype(step)>;
          if constexpr (std::is_same_v<Step, RouteResolved>) {
            names.emplace_back("route_resolved");
            traced_capability = step.capability;
            provider = step.provider;
            method = step.method;
          } else if constexpr (std::is_same_v<Step, EndpointResolved>) {
            names.emplace_back("endpoint_resolved");
            provider = step.provider;
            endpoint = step.endpoint;
          } else {
            names.emplace_back("forwarded");
            elapsed = step.elapsed_ms;
          }
        },
        phase);
  }
  // Inserted in ascending order of the member names, the order the reply is written in.
  bj::object trace;
  trace["capability"] = traced_capability;
  trace["elapsed_ms"] = elapsed;
  if (endpoint) trace["endpoint"] = *endpoint;
  if (method) trace["method"] = *method;
  trace["phases"] = std::move(names);
  if (provider) trace["provider"] = *provider;
  return trace;
}

bool is_neural_api_endpoint(const types::TransportEndpoint& endpoint) {
  const auto* socket = std::get_if<types::UnixSocket>(&endpoint.address);
  if (socket == nullptr) return false;
  // Bytes that are not UTF-8 cannot spell either marker, so the raw path answers the same as
  // its replacement-character text would.
  return host::names_neural_api_socket(socket->path);
}

}  // namespace halvex::capability_call
