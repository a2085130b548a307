/*
 * Lets peers of one family find each other by leaving encrypted beacons in a table shared through
 * RendezvousState, keyed by family id. Both handlers decode the body, prune expired beacons and
 * verify the token before they look at the table. A post also derives a lineage hash, which tells
 * the poster's own beacons from those of others, then takes the first foreign beacon and leaves
 * its own. A check only reads and removes nothing. Calls that suspend are finished before the
 * table is locked, and the reply text is built while the lock is held.
 */
#include "servers/api/handlers/rendezvous.hpp"

#include "base/encoding.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "clients/neural_api_client/neural_api_client.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/socket_discovery/engine.hpp"
#include "host/system_paths.hpp"
#include "servers/api/beacon_verification.hpp"
#include "servers/api/json_body.hpp"
#include "servers/api/neural_api_socket.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
using json::Decoded;

// Calls on a crypto provider's own socket get this long, not the client's 30 s.
constexpr std::chrono::seconds kCryptoCallLimit{5};
// The lineage hash changes with this window, so a poster keeps one hash for up to 300 s.
constexpr std::uint64_t kLineageWindowSecs = 300;
// How much of the family id the match log line shows.
constexpr std::size_t kLoggedFamilyBytes = 8;

const json::RecordShape kPostShape{"struct RendezvousPostRequest",
                                   {"encrypted_beacon", "dark_forest_token", "connection_info"},
                                   3};
// These values index the member names of the shape above, so both must keep the same order. The
// same holds for the three shape and enum pairs that follow.
enum PostField : std::size_t { kEncryptedBeacon, kPostToken, kConnectionInfo };

const json::RecordShape kCheckShape{"struct RendezvousCheckRequest", {"dark_forest_token"}, 1};
enum CheckField : std::size_t { kCheckToken };

const json::RecordShape kConnectionShape{
    "struct PeerConnectionInfo", {"stun_results", "relay_endpoint", "stun_server"}, 3};
enum ConnectionField : std::size_t { kStunResults, kRelayEndpoint, kStunServer };

const json::RecordShape kStunShape{"struct StunResults", {"public_addr", "nat_type"}, 2};
enum StunField : std::size_t { kPublicAddr, kNatType };

std::shared_ptr<spdlog::logger> rendezvous_logger() {
  return base::module_logger(base::log_targets::kApiHandlersRendezvous);
}

Decoded<StunResults> read_stun_results(const boost::json::value& value,
                                       const json::Document& document, std::string_view pointer) {
  // Repeated members are looked for in the document, under the pointer of this object, before any
  // value is read.
  if (auto r = refuse_repeated_members(document, pointer, kStunShape); !r) return r.error();
  auto fields = json::record_fields(value, kStunShape);
  if (!fields) return fields.error();
  StunResults stun;
  if (auto r = json::read_text_member(*fields, kPublicAddr, stun.public_addr); !r) return r.error();
  if (auto r = json::read_text_member(*fields, kNatType, stun.nat_type); !r) return r.error();
  // Missing members are checked last, so a fault in a member that is present is reported before
  // one that is absent.
  if (auto r = json::require_members(*fields, {kPublicAddr, kNatType}); !r) return r.error();
  return stun;
}

Decoded<PeerConnectionInfo> read_connection_info(const boost::json::value& value,
                                                 const json::Document& document,
                                                 std::string_view pointer) {
  if (auto r = refuse_repeated_members(document, pointer, kConnectionShape); !r) return r.error();
  auto fields = json::record_fields(value, kConnectionShape);
  if (!fields) return fields.error();
  PeerConnectionInfo info;
  // An absent member leaves stun_results unset, but one that is present must decode fully: its
  // error fails the whole connection info. The pointer is extended by this member so that the
  // nested check for repeats looks at the nested object.
  if (const auto* stun = fields->optional(kStunResults)) {
    auto read = read_stun_results(
        *stun, document,
        json::record_member_pointer(value, pointer, kConnectionShape, kStunResults));
    if (!read) return read.error();
    info.stun_results = std::move(*read);
  }
  if (auto r = json::read_optional_text_member(*fields, kRelayEndpoint, info.relay_endpoint); !r) {
    return r.error();
  }
  if (auto r = json::read_optional_text_member(*fields, kStunServer, info.stun_server); !r)
    return r.error();
  return info;
}

// The family id as the match log line shows it: its first bytes, cut back so that no character
// is split.
std::string_view logged_family_prefix(std::string_view family_id) {
  if (family_id.size() <= kLoggedFamilyBytes) return family_id;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves left until it stands
  // before a character's first byte. In "abcdefgé" the last letter takes bytes 7 and 8; byte 8 is
  // a continuation, so the end goes from 8 to 7 and "abcdefg" is shown. Reading the byte at the
  // end is within bounds because longer ids alone get here.
  std::size_t end = kLoggedFamilyBytes;
  while (end > 0 && (static_cast<unsigned char>(family_id[end]) & 0xC0) == 0x80) --end;
  return family_id.substr(0, end);
}

// "peer_beacon" and "peer_connection_info" of a waiting beacon handed to a peer.
void write_peer(std::string& out, const WaitingBeacon& peer) {
  // Starts with a comma, so the caller must already have written a member into the open object.
  out.append(R"(,"peer_beacon":)");
  json::write_string(out, peer.encrypted_beacon);
  if (peer.connection_info) {
    out.append(R"(,"peer_connection_info":)");
    // The connection info is already JSON text and is appended as it is; writing it as a string
    // would quote it a second time.
    out.append(peer.connection_info->to_json());
  }
}

// The slot_id given to the client is the lineage hash of its post, not the family id under which
// the table files the beacon. The peer members are left out altogether when nothing matched.
std::string post_reply(const std::string& lineage_hash, const std::optional<WaitingBeacon>& matched,
                       std::size_t peers_waiting) {
  std::string out = R"({"accepted":true,"slot_id":)";
  json::write_string(out, lineage_hash);
  if (matched) write_peer(out, *matched);
  out.append(R"(,"peers_waiting":)");
  json::write_uint(out, peers_waiting);
  out.push_back('}');
  return out;
}

std::string check_reply(const std::vector<WaitingBeacon>* waiting) {
  // A family without a slot arrives as null and is answered just like an empty slot: not matched,
  // with 0 peers waiting.
  const bool matched = waiting != nullptr && !waiting->empty();
  std::string out = matched ? R"({"matched":true)" : R"({"matched":false)";
  // Posts append to the slot, so the front is the beacon that has waited longest. The count below
  // includes it, unlike the count in a post's reply, which leaves out the beacon handed over.
  if (matched) write_peer(out, waiting->front());
  out.append(R"(,"peers_waiting":)");
  json::write_uint(out, matched ? waiting->size() : 0);
  out.push_back('}');
  return out;
}

// A token that does not verify learns nothing, not even why.
HttpResponse refused() { return HttpResponse::json(403, "{}"); }

// The "hash" of a provider's result when it is a string.
std::optional<std::string> hash_member(const boost::json::value& result) {
  // Each kind is tested before the matching get call, which requires a value of that kind. Any
  // other shape of result gives nullopt, which callers treat as a provider that did not answer.
  if (!result.is_object()) return std::nullopt;
  const auto* hash = result.get_object().if_contains("hash");
  if (hash == nullptr || !hash->is_string()) return std::nullopt;
  return std::string(hash->get_string());
}

boost::json::value hash_params(const std::string& data) {
  boost::json::object params;
  params.emplace("data", data);
  return params;
}

}  // namespace

std::string PeerConnectionInfo::to_json() const {
  std::string out = "{";
  // Anything beyond the opening brace means a member has been written. With only a stun_server
  // set, the text is still "{" when it is reached, so no comma is added.
  const auto separate = [&out] {
    if (out.size() > 1) out.push_back(',');
  };
  // Members that are unset are left out, not written as null. This one comes first and so needs no
  // separator; a member placed before it would change that.
  if (stun_results) {
    out.append(R"("stun_results":{"public_addr":)");
    json::write_string(out, stun_results->public_addr);
    out.append(R"(,"nat_type":)");
    json::write_string(out, stun_results->nat_type);
    out.push_back('}');
  }
  if (relay_endpoint) {
    separate();
    out.append(R"("relay_endpoint":)");
    json::write_string(out, *relay_endpoint);
  }
  if (stun_server) {
    separate();
    out.append(R"("stun_server":)");
    json::write_string(out, *stun_server);
  }
  out.push_back('}');
  return out;
}

Decoded<RendezvousPostRequest> RendezvousPostRequest::from_document(
    const json::Document& document) {
  // The empty pointer stands for the root of the document. The order of checks is the same as in
  // the nested readers: repeats, record shape, the kind of each member, then missing members.
  if (auto r = refuse_repeated_members(document, "", kPostShape); !r) return r.error();
  auto fields = json::record_fields(document.value, kPostShape);
  if (!fields) return fields.error();
  RendezvousPostRequest request;
  if (auto r = json::read_text_member(*fields, kEncryptedBeacon, request.encrypted_beacon); !r) {
    return r.error();
  }
  if (auto r = json::read_text_member(*fields, kPostToken, request.dark_forest_token); !r)
    return r.error();
  if (const auto* info = fields->optional(kConnectionInfo)) {
    auto read = read_connection_info(
        *info, document,
        json::record_member_pointer(document.value, "", kPostShape, kConnectionInfo));
    // The beacon is refused as a whole when its connection info does not decode; it is not
    // accepted without it.
    if (!read) return read.error();
    request.connection_info = std::move(*read);
  }
  if (auto r = json::require_members(*fields, {kEncryptedBeacon, kPostToken}); !r) return r.error();
  return request;
}

Decoded<RendezvousCheckRequest> RendezvousCheckRequest::from_document(
    const json::Document& document) {
  if (auto r = refuse_repeated_members(document, "", kCheckShape); !r) return r.error();
  auto fields = json::record_fields(document.value, kCheckShape);
  if (!fields) return fields.error();
  RendezvousCheckRequest request;
  if (auto r = json::read_text_member(*fields, kCheckToken, request.dark_forest_token); !r)
    return r.error();
  if (auto r = json::require_members(*fields, {kCheckToken}); !r) return r.error();
  return request;
}

std::uint64_t rendezvous_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count, which the cast would turn into a huge
  // time; it is taken as 0 instead.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::shared_ptr<RendezvousState> RendezvousState::make(std::string family_id) {
  auto state = std::make_shared<RendezvousState>();
  state->family_id = std::move(family_id);
  // The argument has been moved from by now, so the lookup reads the family id from the state. It
  // runs when the state is made, and the handlers reuse its result rather than searching on each
  // request.
  state->neural_api_socket = locate_neural_api_socket(state->family_id, std::nullopt);
  return state;
}

asio::awaitable<std::optional<std::string>> hash_via_crypto_provider(
    types::TransportEndpoint endpoint, std::string data) {
  // The client is a named local so that it lives in the coroutine until the call has finished.
  const auto client = core::secure_channel::AtomicClient::from_endpoint(std::move(endpoint))
                          .with_timeout(kCryptoCallLimit);
  auto calling = client.call("crypto.blake3_hash", hash_params(data));  // g++12 temps
  auto result = co_await std::move(calling);
  // A failed call and a reply without a "hash" string give the same nullopt, so the caller simply
  // goes on to its next source.
  if (!result) co_return std::nullopt;
  co_return hash_member(*result);
}

// Tries the sources of a hash in turn and returns the first one found: the Neural API, the
// provider that discovery finds, then each socket of the family. All are given the same data. The
// state is taken by reference and must outlive the coroutine; the post handler keeps it alive
// through its shared pointer.
asio::awaitable<std::string> compute_lineage_hash(const RendezvousState& state, std::string token,
                                                  std::uint64_t now) {
  // The integer division gives the number of the window. For token "abc" at time 1000 it is 3, so
  // "abc:3" is encoded as "YWJjOjM="; the same text results up to 1199, and 1200 starts window 4.
  // Windows follow the clock and do not start at a poster's first post.
  const std::string data =
      base::base64_encode(fmt::format("{}:{}", token, now / kLineageWindowSecs));

  if (state.neural_api_socket) {
    // This route keeps the client's own time limit; kCryptoCallLimit is applied only where a
    // provider's socket is called directly.
    const auto client = neural_api_client::NeuralApiClient::make(*state.neural_api_socket);
    auto routing =
        client.route_to_vantle("crypto", "crypto.blake3_hash", hash_params(data));  // g++12 temps
    auto routed = co_await std::move(routing);
    if (routed) {
      // A routed answer without a usable hash is no reason to stop; the search falls through to
      // discovery.
      if (auto hash = hash_member(*routed)) co_return std::move(*hash);
    }
  }

  // The engine stays a local of this coroutine because the discovery call works with it while
  // suspended.
  auto engine = core::socket_discovery::SocketDiscovery::make(state.family_id);
  auto discovering = core::socket_discovery::discover_capability(engine, "crypto");  // g++12 temps
  if (auto found = co_await std::move(discovering)) {
    // The socket as discovery found it: the user's word when the user named it.
    types::TransportEndpoint endpoint(
        types::UnixSocket{base::utf8_lossy(found->socket_path.native())});
    endpoint.named_by_user = found->endpoint.named_by_user;
    auto hashing = hash_via_crypto_provider(std::move(endpoint), data);  // g++12 temps
    if (auto hash = co_await std::move(hashing)) co_return std::move(*hash);
  }

  // The sockets are asked one after another, so each silent one can add up to kCryptoCallLimit to
  // the request: three of them, up to 15 seconds.
  for (const auto& socket :
       find_family_sockets(host::SystemPaths::with_fallbacks().runtime_dir, state.family_id)) {
    auto hashing = hash_via_crypto_provider(types::UnixSocket{base::utf8_lossy(socket.native())},
                                            data);  // g++12 temps
    if (auto hash = co_await std::move(hashing)) co_return std::move(*hash);
  }

  // Without a crypto provider the hash is the time: two posts of one token a second apart no
  // longer look like one poster, which is the safer mistake.
  co_return fmt::format("anon-{}", now);
}

asio::awaitable<void> prune_expired_rendezvous_slots(RendezvousState& state) {
  // The time is read once, before the lock, so that all slots are judged by the same moment.
  const std::uint64_t now = state.clock();
  state.slots.write([now](RendezvousSlots& slots) {
    for (auto slot = slots.begin(); slot != slots.end();) {
      // A beacon expires in the very second of its expires_at: one with expires_at 900 is dropped
      // at 900 and kept at 899.
      std::erase_if(slot->second,
                    [now](const WaitingBeacon& beacon) { return beacon.expires_at <= now; });
      // Erasing gives the next slot, so the iterator is advanced by hand only when the slot stays.
      // Removing emptied slots keeps families with no beacons from piling up in the table.
      slot = slot->second.empty() ? slots.erase(slot) : std::next(slot);
    }
  });
  co_return;
}

// The state and the request are taken by value so that they stay valid across the suspensions
// below.
asio::awaitable<HttpResponse> rendezvous_beacon_handler(std::shared_ptr<RendezvousState> state,
                                                        HttpRequest request) {
  auto body = read_json_body<RendezvousPostRequest>(request, &RendezvousPostRequest::from_document);
  // The error is already the complete response to send, so it is returned unchanged. Pruning comes
  // after this, so a body that does not decode leaves the table untouched.
  if (!body) co_return std::move(body.error());
  auto pruning = prune_expired_rendezvous_slots(*state);  // g++12 temps
  co_await std::move(pruning);

  auto verifying = verify_beacon_token(state->family_id, body->dark_forest_token,
                                       state->neural_api_socket);  // g++12 temps
  const std::optional<BeaconVerification> verified = co_await std::move(verifying);
  // Nothing has been added for this request yet, so a refused token leaves no beacon and no slot
  // behind.
  if (!verified) co_return refused();

  // The provider calls of the hash run before the table is locked.
  const std::uint64_t now = state->clock();
  auto hashing = compute_lineage_hash(*state, body->dark_forest_token, now);  // g++12 temps
  const std::string lineage_hash = co_await std::move(hashing);

  // Matching and appending happen in one hold of the lock, so that two posters cannot both take
  // the same waiting beacon.
  std::string reply = state->slots.write([&](RendezvousSlots& slots) {
    // Indexing creates the slot of a family seen for the first time. It does not stay empty, since
    // the poster's beacon is appended below in the same hold. The key is the family id from the
    // verification, not the one in the state.
    std::vector<WaitingBeacon>& waiting = slots[verified->family_id];
    std::optional<WaitingBeacon> matched;
    // The search runs from the oldest beacon and stops at the first with another lineage hash.
    for (auto entry = waiting.begin(); entry != waiting.end(); ++entry) {
      if (entry->lineage_hash == lineage_hash) continue;  // the poster's own earlier beacon
      // The beacon must be moved out before its entry is erased. Erasing invalidates the iterator,
      // so the loop has to end with the break and must not advance again.
      matched = std::move(*entry);
      waiting.erase(entry);
      rendezvous_logger()->info("🤝 Rendezvous matched! Lineage: {}...",
                                logged_family_prefix(verified->family_id));
      break;
    }
    // Counted after the match is taken and before the new beacon is added: with three waiting and
    // one matched, the reply says 2.
    const std::size_t peers_waiting = waiting.size();
    // The beacon is stored even when a match was found, so that the matched peer can find it with
    // a later check. Its strings are moved out of the body, so this block may run only once per
    // request. The lineage hash is copied because the reply still needs it.
    waiting.push_back(WaitingBeacon{
        .encrypted_beacon = std::move(body->encrypted_beacon),
        .lineage_hash = lineage_hash,
        .family_id = verified->family_id,
        .connection_info = std::move(body->connection_info),
        .posted_at = now,
        .expires_at = now + kRendezvousLifetimeSecs,
    });
    return post_reply(lineage_hash, matched, peers_waiting);
  });
  co_return HttpResponse::json(200, std::move(reply));
}

// Follows the same steps as a post up to the verification, but needs no lineage hash and therefore
// makes no hash calls to a provider.
asio::awaitable<HttpResponse> rendezvous_check_handler(std::shared_ptr<RendezvousState> state,
                                                       HttpRequest request) {
  auto body =
      read_json_body<RendezvousCheckRequest>(request, &RendezvousCheckRequest::from_document);
  if (!body) co_return std::move(body.error());
  auto pruning = prune_expired_rendezvous_slots(*state);  // g++12 temps
  co_await std::move(pruning);

  auto verifying = verify_beacon_token(state->family_id, body->dark_forest_token,
                                       state->neural_api_socket);  // g++12 temps
  const std::optional<BeaconVerification> verified = co_await std::move(verifying);
  if (!verified) co_return refused();

  // A read is enough because the beacon is copied into the reply and stays in the slot, so
  // repeated checks can show it until a post takes it or it is pruned. The pointer to the slot is
  // valid only during this hold, which is why the text is finished inside it.
  std::string reply = state->slots.read([&](const RendezvousSlots& slots) {
    // Uses find and not indexing, so that asking about a family without beacons creates no slot.
    const auto slot = slots.find(verified->family_id);
    return check_reply(slot == slots.end() ? nullptr : &slot->second);
  });
  co_return HttpResponse::json(200, std::move(reply));
}

}  // namespace halvex::api
