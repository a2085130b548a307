#pragma once

// The peer gates of a family: those the discovery vantle lists in its "mesh.peers" answer, then
// those of PLASMODIUM_PEERS that it did not name. Found afresh at every query; nothing is kept.

#include "types/daroruradu.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::core::plasmodium {

// One peer gate to probe.
struct PeerInfo {
  std::string node_id;  // the peer's gate id; also what duplicates are told apart by
  std::string address;  // as listed: a host, host:port, or an "ssh:" form

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// The peers of a "mesh.peers" result: every element of its "peers" array that is an object with
// a string "node_id" and a string "address", in order, duplicates kept. Anything else adds
// nothing.
std::vector<PeerInfo> peers_from_mesh_reply(const boost::json::value& result);

// Appends the peers of a PLASMODIUM_PEERS text: comma-separated entries, each trimmed of white
// space and skipped when empty, split once at its first "@" into node id and address (without
// one the entry is both). An entry whose node id `peers` already holds is skipped.
void add_listed_peers(std::vector<PeerInfo>& peers, std::string_view listed);

// The most peers a collective view probes: the first of the list, in its order.
inline constexpr std::size_t kMaxCollectivePeers = 64;

// The family's peers: the discovery provider's "mesh.peers" answer (none when the provider is not
// found or the call fails, which is logged at debug level), then PLASMODIUM_PEERS. This gate is
// not taken out: a peer naming it is probed like any other. The "mesh.peers" call ends by
// `deadline` at the latest. A list longer than kMaxCollectivePeers is cut to its first
// kMaxCollectivePeers, with a warning that counts the peers left out.
boost::asio::awaitable<std::vector<PeerInfo>> find_family_peers(
    types::Daroruradu handle,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace halvex::core::plasmodium
