#pragma once

// The rendezvous routes: POST /api/v1/rendezvous/beacon and /api/v1/rendezvous/check, where
// peers of one family leave and collect opaque beacons, and the lineage hash that tells two
// posters apart.

#include "base/guarded.hpp"
#include "base/json/decode.hpp"
#include "servers/api/route_call.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvex::api {

// A peer's STUN outcome, stored and handed on unread.
struct StunResults {
  std::string public_addr;
  std::string nat_type;

  friend bool operator==(const StunResults&, const StunResults&) = default;
};

// How a peer can be reached, as it posted it; every member may be absent (or null).
struct PeerConnectionInfo {
  std::optional<StunResults> stun_results;
  std::optional<std::string> relay_endpoint;
  std::optional<std::string> stun_server;

  // An object of the present members only, in declared order; "{}" when none is.
  std::string to_json() const;

  friend bool operator==(const PeerConnectionInfo&, const PeerConnectionInfo&) = default;
};

// The body of POST /api/v1/rendezvous/beacon.
struct RendezvousPostRequest {
  std::string encrypted_beacon;
  std::string dark_forest_token;
  std::optional<PeerConnectionInfo> connection_info;  // absent or null: none

  static json::Decoded<RendezvousPostRequest> from_document(const json::Document& document);
};

// The body of POST /api/v1/rendezvous/check.
struct RendezvousCheckRequest {
  std::string dark_forest_token;

  static json::Decoded<RendezvousCheckRequest> from_document(const json::Document& document);
};

// One beacon waiting in its family's slot.
struct WaitingBeacon {
  std::string encrypted_beacon;
  std::string lineage_hash;  // tells posters apart: nobody is matched with their own beacon
  std::string family_id;     // the family verification yielded, the slot's key
  std::optional<PeerConnectionInfo> connection_info;
  std::uint64_t posted_at = 0;   // seconds since the Unix epoch
  std::uint64_t expires_at = 0;  // posted_at + kRendezvousLifetimeSecs
};

// How long a beacon waits: it is pruned by the first request at or after posted_at + this.
inline constexpr std::uint64_t kRendezvousLifetimeSecs = 300;

// The waiting beacons by verified family id, oldest first. A family has a slot only while
// something waits in it.
using RendezvousSlots = std::unordered_map<std::string, std::vector<WaitingBeacon>>;

// The time the rendezvous routes and the lineage hash read: whole seconds since the Unix epoch,
// 0 before it. Replaceable for tests.
using RendezvousClock = std::function<std::uint64_t()>;
std::uint64_t rendezvous_now();

// The state of the two routes, built once by the router: the local family (the API's own), its
// Neural API socket (locate_neural_api_socket without an explicit path), and the table of
// waiting beacons. The table's lock is held only for the table itself, never across a
// verification or a provider call.
struct RendezvousState {
  std::string family_id;
  std::optional<std::string> neural_api_socket;
  base::Guarded<RendezvousSlots> slots;
  RendezvousClock clock = rendezvous_now;

  static std::shared_ptr<RendezvousState> make(std::string family_id);
};

// The poster's lineage hash for `token` at `now`: a crypto provider's "crypto.blake3_hash" of
// base64("{token}:{now / 300}") through the Neural API, then socket discovery, then the family's
// sockets; else "anon-{now}". Never fails.
boost::asio::awaitable<std::string> compute_lineage_hash(const RendezvousState& state,
                                                         std::string token, std::uint64_t now);

// The "hash" string of "crypto.blake3_hash" {"data": data} at `endpoint` (5 s), or none.
boost::asio::awaitable<std::optional<std::string>> hash_via_crypto_provider(
    types::TransportEndpoint endpoint, std::string data);

// The two handlers, bound to the router's RendezvousState.
boost::asio::awaitable<HttpResponse> rendezvous_beacon_handler(
    std::shared_ptr<RendezvousState> state, HttpRequest request);
boost::asio::awaitable<HttpResponse> rendezvous_check_handler(
    std::shared_ptr<RendezvousState> state, HttpRequest request);

// Removes the entries whose expiry is not after the state's clock, and the slots left empty.
boost::asio::awaitable<void> prune_expired_rendezvous_slots(RendezvousState& state);

}  // namespace halvex::api
