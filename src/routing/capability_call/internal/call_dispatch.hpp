#pragma once

// The stages of a capability call on this gate, after the gate choice: the usage count, the
// local dispatch (translation, Roduv Ozuvuz relay, direct route with its mesh and gossip
// fallbacks) and the translated call.

#include "routing/capability_call/call_request.hpp"
#include "routing/capability_call/call_routing.hpp"
#include "routing/capability_call/internal/routing_trace.hpp"
#include "routing/capability_translation/registry.hpp"
#include "routing/neural_router/discovery_types.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::capability_call {

// `call`, which this gate serves, counted in the method statistics; elapsed times in its logs
// and trace count from `start`.
LocalCall begin_local_call(const CallRouting& routing, CapabilityCallRequest call,
                           std::chrono::steady_clock::time_point start);

// What a translated call reads of its translation, copied out of the registry's snapshot: the
// call outlives the read, and needs neither the record's name nor its mappings.
struct TranslatedRoute {
  std::string provider;
  std::string method;
  std::string socket;
  bool kavrel = false;

  static TranslatedRoute of(const capability_translation::CapabilityTranslation& entry) {
    return TranslatedRoute{entry.provider, entry.method, entry.socket, entry.kavrel};
  }
};

// Serves a call whose semantic method has the translation `entry`: the provider's own method at
// the provider's endpoint, with one retry at a refreshed socket after a failed forward.
boost::asio::awaitable<CapabilityCallOutcome> dispatch_translated_call(
    TranslatedRoute entry, std::chrono::steady_clock::time_point start, const CallRouting& routing,
    const CapabilityCallRequest& call, const std::string& semantic_method);

// Where a call is forwarded, and the provider it is recorded against: both read in place in what
// the call's frame holds to its end (the route, the translation or its parsed socket).
struct Dispatch {
  const types::TransportEndpoint* endpoint;
  std::string_view provider;
};

// Makes the call's forward to one endpoint, which outlives the forward.
using ForwardTo = std::function<boost::asio::awaitable<neural_router::RelayResult>(
    const types::TransportEndpoint& endpoint)>;

// Once the forward to `dispatch` met a refused connection (a vantle gone, its socket file left,
// which the forward has marked gone) or a listener refused for who it is (another user's socket,
// this gate's own): the call made again through `forward_to` at the next live member of `route`,
// and so on while each is gone past, each member at most once. `dispatch` and `answer` end as the
// last member tried and its answer; nothing changes when the failure was anything else, or no
// live member is left.
boost::asio::awaitable<void> go_past_refusals(const neural_router::DiscoveryResult& route,
                                              const ForwardTo& forward_to, Dispatch& dispatch,
                                              neural_router::RelayResult& answer);

// A failed outcome: the error, no trace.
CapabilityCallOutcome call_failed(base::ErrorChain error);

// A successful outcome with the trace of `phases`.
CapabilityCallOutcome traced_success(const CapabilityCallRequest& call, json::Relayed result,
                                     const std::vector<RoutePhase>& phases);

// A successful outcome, with the trace of the phases `list_phases()` answers when the call asked
// for one; most calls ask for none, and their phases are never put together.
template <class ListPhases>
CapabilityCallOutcome call_succeeded(const CapabilityCallRequest& call, json::Relayed result,
                                     ListPhases&& list_phases) {
  if (!call.routing_trace) return CapabilityCallOutcome{std::move(result), std::nullopt};
  return traced_success(call, std::move(result), list_phases());
}

// The mesh relay as a call's last way to an answer: relayed to any gate, a success whose route
// is "mesh_relay" under `method`; nothing when no gate answers.
boost::asio::awaitable<std::optional<CapabilityCallOutcome>> answer_via_mesh(
    neural_router::NeuralRouter& router, const CapabilityCallRequest& call,
    const std::string& method, std::chrono::steady_clock::time_point start);

}  // namespace halvex::capability_call
