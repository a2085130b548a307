#pragma once

// The rendezvous routes: POST /api/v1/rendezvous/beacon and /api/v1/rendezvous/check, where
// peers of one family leave and collect opaque beacons, and the lineage hash that tells two
// posters apart.

#include "servers/api/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvex::api {

// The state of the two routes, built once by the router: the local family (looked up with
// host::discover_family_id, not taken from the gate's settings), its Neural API socket
// (locate_neural_api_socket without an explicit path), and the table of waiting beacons.
struct RendezvousState {
  std::string family_id;
  std::optional<std::string> neural_api_socket;

  static std::shared_ptr<RendezvousState> make();
};

// The time the rendezvous routes and the lineage hash read: whole seconds since the Unix epoch,
// 0 before it. Replaceable for tests.
using RendezvousClock = std::function<std::uint64_t()>;
std::uint64_t rendezvous_now();

// The poster's lineage hash for `token` at `now`: a crypto provider's "crypto.blake3_hash" of
// base64("{token}:{now / 300}") through the Neural API, then socket discovery, then the family's
// sockets; else "anon-{now}". Never fails.
boost::asio::awaitable<std::string> compute_lineage_hash(const RendezvousState& state,
                                                         std::string token, std::uint64_t now);

// The "hash" string of "crypto.blake3_hash" {"data": data} on the Unix socket at `socket_path`
// (5 s), or none.
boost::asio::awaitable<std::optional<std::string>> hash_via_crypto_provider(std::string socket_path,
                                                                            std::string data);

// The two handlers, bound to the router's RendezvousState.
boost::asio::awaitable<HttpResponse> rendezvous_beacon_handler(
    std::shared_ptr<RendezvousState> state, HttpRequest request);
boost::asio::awaitable<HttpResponse> rendezvous_check_handler(
    std::shared_ptr<RendezvousState> state, HttpRequest request);

// Removes the entries whose expiry is not after now, and the slots left empty.
boost::asio::awaitable<void> prune_expired_rendezvous_slots(RendezvousState& state);

}  // namespace halvex::api
