/*
 * Holds the graph in two maps, nodes by id and connections by ordered pair, each behind its own
 * lock. Registration checks the names first, then the limits under the exclusive lock, and
 * inserts. Recording a request or setting a mode goes through the connection map's shared lock to
 * the one entry's mutex, and writes its log line after both are released. Readers get copies, and
 * a connection's p95 and p99 are worked out only when it is read. Connections must be registered
 * before anything is recorded on them, since the update calls skip unknown pairs.
 */
#include "graph/protocol_escalation/living_graph.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/own_endpoint.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

namespace halvex::protocol_escalation {
namespace {

std::shared_ptr<spdlog::logger> living_graph_logger() {
  return base::module_logger(base::log_targets::kLivingGraph);
}

// A tenth of the new latency and nine tenths of the old value, in doubles.
std::uint64_t smoothed(std::uint64_t previous, std::uint64_t latency_us) {
  // With a previous value of 1000 and a new latency of 2000 this is 200 + 900 = 1100. One outlier
  // moves the value by a tenth of its distance, and a value that starts at 0 climbs slowly: a
  // first latency of 500 gives 50.
  return whole_microseconds(static_cast<double>(latency_us) * 0.1 +
                            static_cast<double>(previous) * 0.9);
}

// The nearest-rank percentile: the smallest latency that at least `percent` of the window's
// latencies do not exceed. `latencies` is reordered.
std::uint64_t percentile(std::vector<std::uint64_t>& latencies, std::size_t percent) {
  // Without this an empty window would give rank 0, and rank - 1 below would wrap around.
  if (latencies.empty()) return 0;
  // Adding 99 rounds the division up. For 20 latencies and 95 percent, (1900 + 99) / 100 = 19, the
  // 19th smallest at index 18; for a single latency the rank is 1.
  const std::size_t rank = (latencies.size() * percent + 99) / 100;
  const auto nth = latencies.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  // Only the wanted position has to be right, so a partial ordering is enough and cheaper than a
  // full sort.
  std::nth_element(latencies.begin(), nth, latencies.end());
  return *nth;
}

// The refusal of a node whose JSON-RPC or binary-RPC socket leads to one of the gate's own
// listeners, under any path, link or URI: the graph calls its nodes' sockets to escalate them and
// would call the gate as one of its vantles.
std::optional<std::string> own_endpoint_refusal_of(const LivingGraphNode& node) {
  if (auto refused = core::ipc::own_socket_text_refusal(node.json_rpc_socket.native())) {
    return refused;
  }
  if (!node.tarpc_socket) return std::nullopt;
  return core::ipc::own_socket_text_refusal(node.tarpc_socket->native());
}

// The same for the two ends of a connection. They name vantles, and a client may name one as an
// endpoint: a socket's path or URI, or the "host:port" the router records a TCP provider's
// forwards under. The router's own side, "neural-api" as the caller, is the gate by definition.
std::optional<std::string> own_endpoint_refusal_of(std::string_view from, std::string_view to) {
  // Without this exception the router could not register its own connections, which
  // speaks_binary_rpc looks up under this name.
  if (from != neural_router::kNeuralApiGraphName) {
    if (auto refused = core::ipc::own_socket_text_refusal(from)) return refused;
  }
  return core::ipc::own_socket_text_refusal(to);
}

// What a text holds besides itself: nothing while it fits in place.
std::size_t heap_bytes(std::string_view text) { return text.size() > 15 ? text.size() + 1 : 0; }

// A node of a std::map besides its value: three links and a colour.
constexpr std::size_t kMapNode = 32;

}  // namespace

std::size_t living_graph_connection_bytes(std::string_view from, std::string_view to) {
  // The names count twice, for the key and for the record. A name of 20 characters adds 2 * 21 =
  // 42 bytes, one of 10 adds nothing because it fits inside the string object. The window is
  // counted full from the start, 1,024 * 8 = 8,192 bytes, so later recording needs no check
  // against the limit.
  return kMapNode + sizeof(LivingGraph::ConnectionMap::value_type) +
         sizeof(LivingGraph::ConnectionEntry) + 2 * (heap_bytes(from) + heap_bytes(to)) +
         kLatencyWindow * sizeof(std::uint64_t);
}

void LivingGraph::LatencyRing::push(std::uint64_t latency_us) {
  if (latencies.size() < kLatencyWindow) {
    latencies.push_back(latency_us);
    return;
  }
  // While the window fills, next stays 0, which is where the oldest latency sits once it is full.
  // From then on next points at the oldest one, and after index 1,023 it returns to 0.
  latencies[next] = latency_us;
  next = (next + 1) % kLatencyWindow;
}

LivingGraph::LivingGraph(std::string family_id, LivingGraphLimits limits)
    : family_id_(std::move(family_id)), limits_(limits) {}

base::Result<void> LivingGraph::register_vantle(LivingGraphNode node) {
  // Judged before the lock: a refused node changes nothing, and no stat waits under it.
  if (auto refused = own_endpoint_refusal_of(node)) {
    return base::ErrorChain::because(std::move(*refused));
  }
  return nodes_.write([&](NodeMap& nodes) -> base::Result<void> {
    const auto existing = nodes.find(node.id);
    // The limit applies to new ids only, so a known vantle can register again while the graph is
    // full. Lookup, check and insertion share one exclusive lock; otherwise two registrations
    // could both take the last place.
    if (existing == nodes.end() && nodes.size() >= limits_.max_nodes) {
      return base::ErrorChain::because(
          fmt::format("living graph is full ({} vantles): vantle {} not registered",
                      limits_.max_nodes, node.id));
    }
    living_graph_logger()->info("📝 Registering vantle {} (socket: {})", node.id,
                                node.json_rpc_socket.string());
    if (existing != nodes.end()) {
      // The whole record is replaced, mode and health included. Connections that name this vantle
      // live in the other map and keep their metrics.
      existing->second = std::move(node);
    } else {
      // The key needs a text of its own, because the node that is moved into the map keeps its id
      // as well.
      auto id = node.id;
      nodes.emplace(std::move(id), std::move(node));
    }
    return {};
  });
}

base::Result<void> LivingGraph::register_connection(std::string_view from, std::string_view to) {
  if (auto refused = own_endpoint_refusal_of(from, to)) {
    return base::ErrorChain::because(std::move(*refused));
  }
  return connections_.write([&](ConnectionMap& connections) -> base::Result<void> {
    const KeyLess::Viewed key{from, to};
    const auto at = connections.lower_bound(key);
    // lower_bound gives the first key not less than the pair, so it is the pair itself exactly
    // when the pair is not less than it. This success comes before the limits, so registering a
    // known pair again works in a full graph.
    if (at != connections.end() && !KeyLess{}(key, at->first)) return {};
    if (connections.size() >= limits_.max_connections) {
      return base::ErrorChain::because(
          fmt::format("living graph is full ({} connections): connection {} → {} not registered",
                      limits_.max_connections, from, to));
    }
    const std::size_t bytes = living_graph_connection_bytes(from, to);
    const std::size_t held = connection_bytes_.load(std::memory_order_relaxed);
    // Compares against the room left instead of adding, so the sum cannot overflow, and min keeps
    // the subtraction from going below 0. With a limit of 20,000 and 15,000 held, 5,000 are left,
    // less than the window alone, and the pair is refused.
    if (bytes > limits_.max_connection_bytes - std::min(held, limits_.max_connection_bytes)) {
      return base::ErrorChain::because(fmt::format(
          "living graph is full ({} connections take {} of its {} bytes): connection {} → {} not "
          "registered",
          connections.size(), held, limits_.max_connection_bytes, from, to));
    }
    living_graph_logger()->info("🔗 Registering connection: {} → {}", from, to);
    // The position found above serves as the hint, which saves a second search. The key and the
    // record take their own copies, since the caller's views may not outlive the call.
    connections.emplace_hint(at, owned_string_pair(from, to),
                             std::make_unique<ConnectionEntry>(from, to));
    // A plain load and store lose no update here, because both happen under the map's exclusive
    // lock. Connections are not removed, so the figure only grows.
    connection_bytes_.store(held + bytes, std::memory_order_relaxed);
    return {};
  });
}

std::size_t LivingGraph::connection_bytes() const {
  // Takes no lock, so a call made during a registration may still return the figure from before
  // it.
  return connection_bytes_.load(std::memory_order_relaxed);
}

std::optional<LivingGraphNode> LivingGraph::get_node(std::string_view id) const {
  return nodes_.read([&](const NodeMap& nodes) -> std::optional<LivingGraphNode> {
    const auto found = nodes.find(id);
    if (found == nodes.end()) return std::nullopt;
    return found->second;
  });
}

std::vector<LivingGraphNode> LivingGraph::all_nodes() const {
  return nodes_.read([](const NodeMap& nodes) {
    std::vector<LivingGraphNode> all;
    all.reserve(nodes.size());
    for (const auto& [id, node] : nodes) all.push_back(node);
    return all;
  });
}

LivingGraphConnection LivingGraph::snapshot(const ConnectionEntry& entry,
                                            std::vector<std::uint64_t>& scratch) {
  LivingGraphConnection record;
  {
    // Record and window are copied under one hold of the lock, so they describe the same requests.
    // The percentiles are computed after it is released, so a request being recorded waits only
    // for the copy.
    const std::lock_guard lock(entry.lock);
    record = entry.record;
    scratch.assign(entry.window.latencies.begin(), entry.window.latencies.end());
  }
  // percentile reorders the scratch copy, not the ring, whose order decides what is overwritten
  // next. The second call may work on the reordered copy, as rank does not depend on the order it
  // finds.
  record.p95_latency_us = percentile(scratch, 95);
  record.p99_latency_us = percentile(scratch, 99);
  return record;
}

std::optional<LivingGraphConnection> LivingGraph::get_connection(std::string_view from,
                                                                 std::string_view to) const {
  return connections_.read(
      [&](const ConnectionMap& connections) -> std::optional<LivingGraphConnection> {
        const auto found = connections.find(KeyLess::Viewed{from, to});
        if (found == connections.end()) return std::nullopt;
        std::vector<std::uint64_t> scratch;
        return snapshot(*found->second, scratch);
      });
}

std::vector<LivingGraphConnection> LivingGraph::all_connections() const {
  return connections_.read([](const ConnectionMap& connections) {
    std::vector<LivingGraphConnection> all;
    all.reserve(connections.size());
    std::vector<std::uint64_t> scratch;
    scratch.reserve(kLatencyWindow);
    // Entries are locked one after another, so each record is consistent in itself, but the list
    // is no picture of a single instant. New registrations wait until the walk ends.
    for (const auto& [key, entry] : connections) all.push_back(snapshot(*entry, scratch));
    return all;
  });
}

std::optional<ProtocolMode> LivingGraph::connection_mode(std::string_view from,
                                                         std::string_view to) const {
  return connections_.read([&](const ConnectionMap& connections) -> std::optional<ProtocolMode> {
    const auto found = connections.find(KeyLess::Viewed{from, to});
    if (found == connections.end()) return std::nullopt;
    const std::lock_guard lock(found->second->lock);
    return found->second->record.mode;
  });
}

void LivingGraph::record_request(std::string_view from, std::string_view to,
                                 std::uint64_t latency_us, bool success) {
  // Only the map's shared lock: an unregistered pair costs one lookup and changes nothing.
  const auto recorded =
      connections_.read([&](const ConnectionMap& connections) -> std::optional<std::uint64_t> {
        const auto found = connections.find(KeyLess::Viewed{from, to});
        if (found == connections.end()) return std::nullopt;
        // The map is const here, but its unique_ptr still leads to a mutable entry. That allows
        // the change under the shared lock, and the entry's own mutex keeps it apart from other
        // updates of the same connection.
        auto& entry = *found->second;
        const std::lock_guard lock(entry.lock);
        auto& record = entry.record;
        // Counted before the average is taken, so the divisor is at least 1. Failed requests add
        // their latency too: 100 and then a failed 300 give an average of 200 with one error.
        record.request_count += 1;
        if (!success) record.error_count += 1;
        record.total_latency_us += latency_us;
        record.avg_latency_us = static_cast<double>(record.total_latency_us) /
                                static_cast<double>(record.request_count);
        record.max_latency_us = std::max(record.max_latency_us, latency_us);
        // The p50 is a running estimate kept in the record, unlike p95 and p99, which snapshot
        // takes from the window.
        record.p50_latency_us = smoothed(record.p50_latency_us, latency_us);
        entry.window.push(latency_us);
        return record.request_count;
      });
  if (recorded) {
    living_graph_logger()->debug("📊 Connection {} → {} request: {}μs, success={}, total={}", from,
                                 to, latency_us, success, *recorded);
  }
}

void LivingGraph::set_connection_mode(std::string_view from, std::string_view to,
                                      ProtocolMode mode) {
  const auto previous =
      connections_.read([&](const ConnectionMap& connections) -> std::optional<ProtocolMode> {
        const auto found = connections.find(KeyLess::Viewed{from, to});
        if (found == connections.end()) return std::nullopt;
        auto& entry = *found->second;
        const std::lock_guard lock(entry.lock);
        auto& record = entry.record;
        const ProtocolMode old = record.mode;
        record.mode = mode;
        // Setting JsonRpc or Hybrid changes no counter. A later fallback leaves escalated_at as it
        // was, so it tells when the connection last went to Tarpc, not that it is still there.
        if (mode == ProtocolMode::Degraded) {
          record.fallback_count += 1;
        } else if (mode == ProtocolMode::Tarpc) {
          record.escalation_attempts += 1;
          record.escalated_at = MonotonicClock::now();
        }
        return old;
      });
  if (previous) {
    living_graph_logger()->info("🔄 Updating connection {} → {} protocol: {} → {}", from, to,
                                log_form(*previous), log_form(mode));
  }
}

bool LivingGraph::speaks_binary_rpc(std::string_view id) const {
  // Three answers are needed: no socket settles it as false, the node's own mode may settle it as
  // true, and otherwise the router's connection decides. A node registered as JsonRpc with a
  // socket therefore counts once that connection is escalated.
  enum class Sign { NoSocket, ByNode, AskConnection };
  const Sign sign = nodes_.read([&](const NodeMap& nodes) {
    const auto found = nodes.find(id);
    if (found == nodes.end() || !found->second.tarpc_socket) return Sign::NoSocket;
    const auto mode = found->second.current_mode;
    return mode == ProtocolMode::Tarpc || mode == ProtocolMode::Hybrid ? Sign::ByNode
                                                                       : Sign::AskConnection;
  });
  if (sign != Sign::AskConnection) return sign == Sign::ByNode;
  // The node lock is released: the two maps are never locked together.
  const auto mode = connection_mode(neural_router::kNeuralApiGraphName, id);
  // An empty mode equals neither value, so a router connection that was never registered gives
  // false.
  return mode == ProtocolMode::Tarpc || mode == ProtocolMode::Hybrid;
}

}  // namespace halvex::protocol_escalation
