#pragma once

// The living graph: the vantles this server knows (nodes) and the directed connections between
// them, each with its protocol and live request metrics. Protocol escalation reads it and writes
// its outcomes back; forwarding and the protocol handlers feed it.

#include "base/error_chain.hpp"
#include "base/guarded.hpp"
#include "graph/protocol_escalation/living_graph_connection.hpp"
#include "graph/protocol_escalation/protocol_mode.hpp"
#include "routing/neural_router/living_graph_link.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::protocol_escalation {

enum class NodeHealth : std::uint8_t {
  Unknown = 0,
  Healthy = 1,
  Degraded = 2,
  Unhealthy = 3,
};

struct LivingGraphNode {
  // The vantle id; also the node's key in the graph.
  std::string id;
  std::filesystem::path json_rpc_socket;
  std::vector<std::string> capabilities;
  std::optional<std::filesystem::path> tarpc_socket;
  ProtocolMode current_mode = ProtocolMode::JsonRpc;
  NodeHealth health = NodeHealth::Unknown;
};

// Nodes and connections arrive from clients (the protocol handlers register what they are told),
// so both maps are bounded: past these sizes registration of anything new is refused.
inline constexpr std::size_t kMaxLivingGraphNodes = 10'000;
inline constexpr std::size_t kMaxLivingGraphConnections = 100'000;
// How many of a connection's latest latencies its p95 and p99 are taken over.
inline constexpr std::size_t kLatencyWindow = 1'024;
// A connection's window fills as requests are recorded on it, after its registration: 8 KiB of
// latencies each, over 800 MB for the connections of a full graph. So the connections are bounded
// in bytes too, each counted at its size with its window full (living_graph_connection_bytes)
// from its registration on: a registration that would pass the bound is refused, and the
// connections never take more than it, 64 MiB by default, however their windows fill. Names of
// ordinary length make that about 7,800 connections with full windows.
inline constexpr std::size_t kMaxLivingGraphConnectionBytes = std::size_t{64} << 20;
// Lowers or raises that bound for a server: a whole number of bytes, at least 1.
inline constexpr std::string_view kLivingGraphBytesVariable = "HALVEX_LIVING_GRAPH_BYTES";

struct LivingGraphLimits {
  std::size_t max_nodes = kMaxLivingGraphNodes;
  std::size_t max_connections = kMaxLivingGraphConnections;
  std::size_t max_connection_bytes = kMaxLivingGraphConnectionBytes;
};

// What the connection from `from` to `to` takes in the graph with its window full: its entry
// and its place in the map, its names as the map's key and in its record, and kLatencyWindow
// latencies.
std::size_t living_graph_connection_bytes(std::string_view from, std::string_view to);

// One per server, shared by reference counting. Operations take the two maps' locks one at a
// time, never both, and none awaits while holding one, so they are plain calls.
//
// The connection map's exclusive lock is taken only to add a connection. Recording a request and
// changing a mode take the map's shared lock and then the one connection's own lock, so the
// forwarding of every call (which records into it) never queues behind other connections, and a
// call to a provider whose connection was never registered takes no exclusive lock at all.
class LivingGraph final : public neural_router::LivingGraphLink {
 public:
  explicit LivingGraph(std::string family_id, LivingGraphLimits limits = {});

  const std::string& family_id() const { return family_id_; }

  // These two are the graph's only inserts: every path that adds a node or a connection passes
  // one of them (forwarding only records into connections that are there), so neither ever holds
  // the gate as one of its vantles.
  //
  // Stores the node under its id, replacing any node of that id. Refused, with nothing changed,
  // when its JSON-RPC or binary-RPC socket leads to one of the gate's own listeners under any
  // path, link or URI ("Socket {path} is this gate's own socket, not a vantle", or for TCP
  // "Endpoint {uri} is this gate's own endpoint, not a vantle"), or when the id is new and the
  // graph already holds its maximum of nodes.
  base::Result<void> register_vantle(LivingGraphNode node);
  // A new connection from `from` to `to`, speaking JSON-RPC with nothing recorded; a pair that is
  // present already keeps its metrics and mode. Refused, with nothing changed, when either end
  // read as an endpoint leads to one of the gate's own listeners, as above ("neural-api" as the
  // caller is the router's own side), or when the pair is new and the graph already holds its
  // maximum of connections, or would pass its bound in bytes with it.
  base::Result<void> register_connection(std::string_view from, std::string_view to);
  // The bytes the connections take, each counted as living_graph_connection_bytes does.
  std::size_t connection_bytes() const;

  std::optional<LivingGraphNode> get_node(std::string_view id) const;
  // Every node, ordered by id.
  std::vector<LivingGraphNode> all_nodes() const;
  std::optional<LivingGraphConnection> get_connection(std::string_view from,
                                                      std::string_view to) const;
  // Every connection, ordered by (from, to).
  std::vector<LivingGraphConnection> all_connections() const;

  // Adds one request to the connection's metrics; a pair never registered is left alone.
  void record_request(std::string_view from, std::string_view to, std::uint64_t latency_us,
                      bool success) override;
  // True when the vantle `id` is registered with a binary-RPC socket and speaks the binary RPC:
  // its node was registered in Tarpc or Hybrid mode, or the router's own connection to it
  // ("neural-api" → id) has been moved to Tarpc or Hybrid.
  bool speaks_binary_rpc(std::string_view id) const override;
  // Sets the connection's mode (counting escalations and fallbacks, even to the mode it has);
  // a pair never registered is left alone.
  void set_connection_mode(std::string_view from, std::string_view to, ProtocolMode mode);

  // The id of the next message sent to a vantle on the graph's behalf: 1 for the first, then
  // one more on every call, from any thread, so no two messages share an id.
  std::uint64_t next_request_id() { return next_request_id_.fetch_add(1); }

 private:
  // The last kLatencyWindow latencies of one connection, oldest overwritten first.
  struct LatencyRing {
    std::vector<std::uint64_t> latencies;
    std::size_t next = 0;

    void push(std::uint64_t latency_us);
  };
  // One connection with its own lock, which guards the record and the window; the entry stays
  // at its address while the graph lives, so it may be updated under the map's shared lock.
  struct ConnectionEntry {
    ConnectionEntry(std::string_view from, std::string_view to)
        : record(LivingGraphConnection::make(from, to)) {}

    mutable std::mutex lock;
    LivingGraphConnection record;
    LatencyRing window;
  };
  // Orders keys by their two texts, so that a pair of views finds a key without copying it.
  struct KeyLess {
    using is_transparent = void;
    using Viewed = std::pair<std::string_view, std::string_view>;
    static Viewed view(const ConnectionKey& key) { return {key.first, key.second}; }
    static Viewed view(const Viewed& key) { return key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  using NodeMap = std::map<std::string, LivingGraphNode, std::less<>>;
  using ConnectionMap = std::map<ConnectionKey, std::unique_ptr<ConnectionEntry>, KeyLess>;

  // The record with its p95 and p99 taken over the window now.
  static LivingGraphConnection snapshot(const ConnectionEntry& entry,
                                        std::vector<std::uint64_t>& scratch);
  // The mode of the connection from `from` to `to`; none when it was never registered.
  std::optional<ProtocolMode> connection_mode(std::string_view from, std::string_view to) const;

  friend std::size_t living_graph_connection_bytes(std::string_view from, std::string_view to);

  std::string family_id_;
  LivingGraphLimits limits_;
  base::Guarded<NodeMap> nodes_;
  base::Guarded<ConnectionMap> connections_;
  // What the connections take (living_graph_connection_bytes); changed only under the
  // connection map's exclusive lock, read under either.
  std::atomic<std::size_t> connection_bytes_{0};
  std::atomic<std::uint64_t> next_request_id_{1};
};

}  // namespace halvex::protocol_escalation
