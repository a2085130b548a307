#include "base/ascii_case.hpp"
#include "base/elapsed.hpp"
#include "base/log_compiled.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/utc_time.hpp"
#include "core/ipc/delivery.hpp"
#include "host/provider_socket.hpp"
#include "routing/capability_call/internal/call_dispatch.hpp"
#include "routing/capability_call/internal/endpoint_refresh.hpp"
#include "routing/capability_call/internal/mesh_relay.hpp"
#include "routing/neural_router/discovery.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "routing/neural_router/routing_metrics.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace halvex::capability_call {

namespace {

// A plain function: the forward's own task takes its copies of the endpoint, the method and the
// args, so this step needs no task of its own.
boost::asio::awaitable<neural_router::RelayResult> forward_once(
    neural_router::NeuralRouter& router, const types::TransportEndpoint& endpoint,
    const std::string& method, const CapabilityCallRequest& call, bool translation_kavrel) {
  const bool kavrel = translation_kavrel || is_neural_api_endpoint(endpoint);
  return neural_router::forward_pooled_jsonrpc(router, endpoint, method, call.args,
                                               forward_timeout(router, call), kavrel);
}

// The route of a call that discovery missed, from the translation's own socket.
neural_router::DiscoveryResult socket_route(const TranslatedRoute& entry,
                                            const CapabilityCallRequest& call,
                                            const std::string& semantic_method,
                                            const types::TransportEndpoint& socket) {
  neural_router::DiscoveryResult route;
  neural_router::DiscoveredVantle member;
  member.name = entry.provider;
  member.endpoint = socket;
  member.capabilities = {semantic_method};
  member.discovered_at = base::now_utc();
  member.healthy = true;
  route.capability = call.capability;
  route.vantles.push_back(std::move(member));
  route.primary_endpoint = socket;
  return route;
}

// A member whose socket discovery found gone, while another member's socket is there: the
// translation's provider is not dispatched to there, nor its socket when it is that member's.
bool passed_over(const neural_router::DiscoveryResult& route,
                 const neural_router::DiscoveredVantle& member) {
  if (member.healthy) return false;
  return std::any_of(route.vantles.begin(), route.vantles.end(),
                     [](const neural_router::DiscoveredVantle& other) { return other.healthy; });
}

bool is_passed_over_endpoint(const neural_router::DiscoveryResult& route,
                             const types::TransportEndpoint& endpoint) {
  return std::any_of(route.vantles.begin(), route.vantles.end(),
                     [&](const neural_router::DiscoveredVantle& member) {
                       return member.endpoint == endpoint && passed_over(route, member);
                     });
}

// The translation's provider where discovery knows it (names compared ignoring case), else its
// own socket (`socket_of()`, read only then), else whatever discovery chose.
template <class SocketOf>
Dispatch choose_dispatch(const TranslatedRoute& entry, const CapabilityCallRequest& call,
                         const neural_router::DiscoveryResult& route, const SocketOf& socket_of,
                         spdlog::logger& log) {
  for (const auto& member : route.vantles) {
    if (base::equals_ignoring_ascii_case(member.name.view(), entry.provider) &&
        !passed_over(route, member)) {
      return Dispatch{&member.endpoint, member.name.view()};
    }
  }
  if (const std::optional<types::TransportEndpoint>& socket = socket_of();
      socket && !is_passed_over_endpoint(route, *socket)) {
    log.info(
        "⚡ Shadow fix: preferred '{}' absent from discovery for '{}', using translation socket: "
        "{} (kavrel={})",
        entry.provider, call.capability, socket->to_uri(), entry.kavrel);
    return Dispatch{&*socket, entry.provider};
  }
  return Dispatch{&route.primary_endpoint, route.vantles.empty()
                                               ? std::string_view(entry.provider)
                                               : route.vantles.front().name.view()};
}

CapabilityCallOutcome translated_success(const TranslatedRoute& entry,
                                         const CapabilityCallRequest& call,
                                         const neural_router::DiscoveryResult& route,
                                         const Dispatch& dispatch, json::Relayed answer,
                                         std::uint64_t elapsed) {
  return call_succeeded(call, std::move(answer), [&] {
    return std::vector<RoutePhase>{
        RouteResolved{call.capability, entry.provider, entry.method},
        EndpointResolved{std::string(dispatch.provider), route.primary_endpoint.to_uri()},
        Forwarded{elapsed}};
  });
}

// The translated call's logger: looked up once, at the start of the call, and kept by its frames.
using Log = std::shared_ptr<spdlog::logger>;

Log translation_log() {
  return base::module_logger(base::log_targets::kHandlersCapabilityCallDispatchTranslation);
}

// The translation's own socket, read only when discovery leaves the call to it.
using LazySocket = std::optional<std::optional<types::TransportEndpoint>>;

const std::optional<types::TransportEndpoint>& translation_socket(const TranslatedRoute& entry,
                                                                  LazySocket& parsed) {
  if (!parsed) {
    parsed = types::TransportEndpoint::parse(entry.socket);
    if (*parsed)
      **parsed = host::vantle_endpoint(entry.provider, entry.socket, std::move(**parsed));
  }
  return *parsed;
}

// A forward that sent nothing of the call is made once more where discovery finds the provider
// again: a vantle that restarted is often found on a new socket. One the provider may have taken
// is not sent again, since the call would run twice.
boost::asio::awaitable<void> retry_refreshed(
    spdlog::logger& log, neural_router::NeuralRouter& router, std::string_view provider,
    const TranslatedRoute& entry, const CapabilityCallRequest& call,
    const std::string& semantic_method, neural_router::RelayResult& answer) {
  if (!core::ipc::failed_before_delivery(answer.error().chain)) co_return;
  std::string refreshing(provider);
  auto refreshed = co_await refresh_endpoint(router, std::move(refreshing));
  if (!refreshed) co_return;
  log.debug("   🔄 Retrying {} via refreshed endpoint: {}", semantic_method, refreshed->to_uri());
  answer = co_await forward_once(router, *refreshed, entry.method, call, entry.kavrel);
}

// The end of a translated call, once it was forwarded: its outcome recorded and made the call's.
CapabilityCallOutcome translated_outcome(
    spdlog::logger& log, const TranslatedRoute& entry, std::chrono::steady_clock::time_point start,
    neural_router::NeuralRouter& router, const CapabilityCallRequest& call,
    const std::string& semantic_method, const neural_router::DiscoveryResult& route,
    const Dispatch& dispatch, neural_router::RelayResult answer) {
  const auto elapsed = base::whole_ms_since(start);
  neural_router::record_call_outcome(router, call.capability, dispatch.provider, answer.has_value(),
                                     elapsed);
  if (!answer) return CapabilityCallOutcome{answer.error().chain, std::nullopt};
  log.trace("   ✓ {} completed in {}ms via {}", semantic_method, elapsed, entry.provider);
  return translated_success(entry, call, route, dispatch, std::move(*answer), elapsed);
}

// The forward of a translated call along the route discovery gave. What does not cross a wait is
// worked out in the plain functions above, so that this frame, one for every translated call,
// holds only what does.
boost::asio::awaitable<CapabilityCallOutcome> forward_translated(
    Log kept_log, TranslatedRoute entry, std::chrono::steady_clock::time_point start,
    const CallRouting& routing, const CapabilityCallRequest& call,
    const std::string& semantic_method, neural_router::DiscoveryResult route,
    LazySocket parsed_socket) {
  auto& router = *routing.router;
  auto& log = *kept_log;
  Dispatch dispatch = choose_dispatch(
      entry, call, route,
      [&]() -> decltype(auto) { return translation_socket(entry, parsed_socket); }, log);
  const bool first_kavrel = entry.kavrel || is_neural_api_endpoint(*dispatch.endpoint);
  base::log_compiled(log, spdlog::level::info,
                     FMT_COMPILE("📡 Dispatch: {} → {} (kavrel={}, endpoint={})"), semantic_method,
                     entry.method, first_kavrel, dispatch.endpoint->to_uri());
  auto answer = co_await forward_once(router, *dispatch.endpoint, entry.method, call, entry.kavrel);
  if (!answer) {
    co_await retry_refreshed(log, router, dispatch.provider, entry, call, semantic_method, answer);
  }
  if (!answer) {
    const ForwardTo forward_to = [&](const types::TransportEndpoint& endpoint) {
      return forward_once(router, endpoint, entry.method, call, entry.kavrel);
    };
    co_await go_past_refusals(route, forward_to, dispatch, answer);
  }
  co_return translated_outcome(log, entry, start, router, call, semantic_method, route, dispatch,
                               std::move(answer));
}

// The rest of a discovery the registry could not answer, then the forward: along what it found,
// else to the translation's own socket, else through the mesh.
boost::asio::awaitable<CapabilityCallOutcome> discover_then_forward(
    Log log, TranslatedRoute entry, std::chrono::steady_clock::time_point start,
    const CallRouting& routing, const CapabilityCallRequest& call,
    const std::string& semantic_method, neural_router::DiscoveryRest rest) {
  auto discovered = co_await std::move(rest);
  LazySocket parsed_socket;
  neural_router::DiscoveryResult route;
  if (discovered) {
    route = std::move(*discovered);
  } else if (const auto& socket = translation_socket(entry, parsed_socket)) {
    log->debug("   Discovery miss for '{}', using translation socket: {}", call.capability,
               socket->to_uri());
    route = socket_route(entry, call, semantic_method, *socket);
  } else {
    auto relayed = co_await answer_via_mesh(*routing.router, call, entry.method, start);
    if (relayed) co_return std::move(*relayed);
    co_return call_failed(discovered.error());
  }
  auto forwarding = forward_translated(std::move(log), std::move(entry), start, routing, call,
                                       semantic_method, std::move(route), std::move(parsed_socket));
  co_return co_await std::move(forwarding);
}

}  // namespace

// A plain function: the registry's answer comes at once, and only the rest of a discovery, when
// the registry has none, is awaited before the forward.
boost::asio::awaitable<CapabilityCallOutcome> dispatch_translated_call(
    TranslatedRoute entry, std::chrono::steady_clock::time_point start, const CallRouting& routing,
    const CapabilityCallRequest& call, const std::string& semantic_method) {
  Log log = translation_log();
  log->debug("   Translated: {} → {}:{}", semantic_method, entry.provider, entry.method);
  std::string capability = call.capability;
  auto begun = neural_router::begin_discovery(*routing.router, std::move(capability));
  if (auto* found = std::get_if<neural_router::DiscoveryResult>(&begun)) {
    return forward_translated(std::move(log), std::move(entry), start, routing, call,
                              semantic_method, std::move(*found), LazySocket{});
  }
  return discover_then_forward(std::move(log), std::move(entry), start, routing, call,
                               semantic_method,
                               std::get<neural_router::DiscoveryRest>(std::move(begun)));
}

}  // namespace halvex::capability_call
