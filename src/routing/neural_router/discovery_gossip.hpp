#pragma once

// Best-effort hint from the gossip vantle kellisar: which gate and vantle advertised a
// capability. Every failure is an empty answer, never an error.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_router {

class NeuralRouter;

// One advertisement that matched.
struct GossipHit {
  std::string gate;
  std::string vantle;
  std::string capability;  // the capability that was asked for

  friend bool operator==(const GossipHit&, const GossipHit&) = default;
};

// Asks kellisar ("gossip.query", at most 2 s or the router's request time-out when shorter) for
// advertisements of `capability` and answers the first matching one.
boost::asio::awaitable<std::optional<GossipHit>> discover_via_gossip(NeuralRouter& router,
                                                                     std::string capability);

// The hit in a "gossip.query" result: the first entry whose "value" mentions the capability or
// its domain, when its key reads "capability.advertise:<gate>:<vantle>".
std::optional<GossipHit> parse_gossip_reply(std::string_view capability,
                                            const boost::json::value& result);

}  // namespace halvex::neural_router
