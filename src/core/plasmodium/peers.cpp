/*
 * Merges two sources of peer gates into one list: the discovery provider's "mesh.peers" answer,
 * then the PLASMODIUM_PEERS text. The provider's peers go in first, so a listed peer with a
 * node_id already present is dropped along with its address. A provider that is not found or does
 * not answer leaves the list empty for the text to fill. The cap is applied last, to the merged
 * list.
 */
#include "core/plasmodium/peers.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/unicode_text.hpp"
#include "core/plasmodium/remote.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/env_settings.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace halvex::core::plasmodium {

namespace bj = boost::json;
namespace asio = boost::asio;

std::vector<PeerInfo> peers_from_mesh_reply(const bj::value& result) {
  std::vector<PeerInfo> peers;
  const auto* object = result.if_object();
  const auto* listed = object != nullptr ? object->if_contains("peers") : nullptr;
  // A reply of another shape gives no peers, which the caller cannot tell from an empty mesh.
  if (listed == nullptr || !listed->is_array()) return peers;
  for (const auto& element : listed->get_array()) {
    const auto* peer = element.if_object();
    if (peer == nullptr) continue;
    const auto* node_id = peer->if_contains("node_id");
    const auto* address = peer->if_contains("address");
    // An element lacking either string is skipped alone and the rest still count. Repeated
    // node_ids within the reply are kept, as no duplicate check is made here.
    if (node_id == nullptr || !node_id->is_string() || address == nullptr ||
        !address->is_string()) {
      continue;
    }
    peers.push_back(
        PeerInfo{std::string(node_id->get_string()), std::string(address->get_string())});
  }
  return peers;
}

// Appends to what the list already holds: "a@h1, b ,,a@h2" on an empty list adds a at h1 and b at
// b, skips the blank entry and drops the second a.
void add_listed_peers(std::vector<PeerInfo>& peers, std::string_view listed) {
  while (true) {
    const auto comma = listed.find(',');
    const auto entry = base::trim_unicode_white_space(listed.substr(0, comma));
    if (!entry.empty()) {
      // Only the entry's ends are trimmed: blanks around its "@" stay in both parts.
      const auto at = entry.find('@');
      // The first "@" divides the entry, so an address may hold more of them: "n1@ssh:user@host"
      // gives node_id "n1" and address "ssh:user@host".
      PeerInfo peer =
          at == std::string_view::npos
              ? PeerInfo{std::string(entry), std::string(entry)}
              : PeerInfo{std::string(entry.substr(0, at)), std::string(entry.substr(at + 1))};
      const bool known = std::any_of(peers.begin(), peers.end(), [&](const PeerInfo& other) {
        return other.node_id == peer.node_id;
      });
      if (!known) peers.push_back(std::move(peer));
    }
    // Leaving here before the next line matters: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would never end.
    if (comma == std::string_view::npos) break;
    listed.remove_prefix(comma + 1);
  }
}

asio::awaitable<std::vector<PeerInfo>> find_family_peers(
    types::Daroruradu handle, std::chrono::steady_clock::time_point deadline) {
  (void)handle;  // the provider knows the family it serves
  const auto log = base::module_logger(base::log_targets::kPlasmodiumPeers);
  std::vector<PeerInfo> peers;
  const std::string provider = discovery_provider_name();
  // A name that cannot be a vantle's (empty, or one that would name another path) is not looked
  // for: no socket or port could belong to it.
  std::optional<secure_channel::AtomicClient> client;
  if (base::is_plain_name(provider)) {
    std::string wanted = provider;
    // The view works on without it (the listed peers stand in): not finding it is no warning.
    auto found = co_await secure_channel::discover_vantle_with_fallback(
        std::move(wanted), std::nullopt, spdlog::level::debug);
    if (found) client = std::move(*found);
  }
  if (!client) {
    log->debug("Discovery provider '{}' not available, using PLASMODIUM_PEERS for peer discovery",
               provider);
  } else {
    // The client's own timeout stays the upper limit and the deadline can only shorten it.
    auto bounded = client->with_timeout(base::time_left(deadline, client->timeout));
    auto reply = co_await call_without_params(std::move(bounded), "mesh.peers");
    if (reply) {
      peers = peers_from_mesh_reply(*reply);
    } else {
      log->debug("mesh.peers call failed, falling back to env var");
    }
  }
  // Read after a successful reply too, so the text adds to the mesh's peers and does not only
  // replace them.
  if (const auto listed = host::env_text("PLASMODIUM_PEERS")) add_listed_peers(peers, *listed);
  if (peers.size() > kMaxCollectivePeers) {
    log->warn("The collective view probes the first {} of {} peers; {} left out",
              kMaxCollectivePeers, peers.size(), peers.size() - kMaxCollectivePeers);
    // Cutting from the end drops listed peers before the provider's: with a cap of 3, two mesh
    // peers and four new listed ones would leave both mesh peers and the first listed one.
    peers.resize(kMaxCollectivePeers);
  }
  co_return peers;
}

}  // namespace halvex::core::plasmodium
