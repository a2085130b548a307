#pragma once

// The last resort of a capability call: hand it to the mesh. The vantle that provides "relay"
// (lyrion by the router's fallback mapping) receives a "capability.call" of its own and routes it
// somewhere in the family. The relay never fails: it answers the relayed result or nothing, and
// the caller decides what nothing means.

#include "routing/capability_call/call_request.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace halvex::capability_call {

// The gate and vantle a gossip hint names.
struct RelayTarget {
  std::string gate;
  std::string vantle;
};

// Sends {"capability", "operation", "params": args, "routing", "target_gate"?, "target_vantle"?}
// as "capability.call" to the relay provider, within the call's timeout (15 s without one),
// capped by the router's forward timeout. The answer's "result" when it is an object holding
// one (null included), else the whole answer; nothing when no relay provider is found or the
// forward fails.
boost::asio::awaitable<std::optional<boost::json::value>> relay_via_mesh(
    neural_router::NeuralRouter& router, const CapabilityCallRequest& call, std::string routing,
    std::optional<RelayTarget> target);

// relay_via_mesh with routing "targeted" towards the hinted gate and vantle.
boost::asio::awaitable<std::optional<boost::json::value>> relay_targeted(
    neural_router::NeuralRouter& router, const CapabilityCallRequest& call, RelayTarget target);

// The limit of a forward made for `call`: the call's own timeout when it is shorter than the
// router's forward timeout, else the router's.
std::chrono::nanoseconds forward_timeout(const neural_router::NeuralRouter& router,
                                         const CapabilityCallRequest& call);

}  // namespace halvex::capability_call
