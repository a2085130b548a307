#pragma once

// GET /api/v1/topology: the vantles as nodes, their connections with measured latencies, and
// the health of the whole.
//
// Standalone, the graph is a fixed pair of nodes built from the environment alone, so that a
// dashboard works without any running vantle. Live, it is built from the state's discovery:
// one node per vantle, one edge from every orchestration vantle to every security vantle, each
// edge's target probed for latency one after another (a Unix connect, then "ping", then
// "health", 500 ms each). Every outcome is a 200; a failed discovery gives an empty, degraded
// graph with an "error" member.
//
// Records are written compact, members in declared order; an absent optional member is left
// out, never written as null. Floats keep a fractional part (1.0).

#include "servers/api/route_call.hpp"
#include "servers/api/state.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::api {

struct NodeEndpoints {
  std::optional<std::string> unix_socket{};
  std::optional<std::string> http{};
};

struct NodeMetadata {
  std::optional<std::string> version{};
  std::optional<std::string> family_id{};
  std::optional<std::string> node_id{};
  std::optional<std::uint8_t> trust_level{};
};

struct TopologyNode {
  std::string id;
  std::string name;
  std::string type;
  std::string health;  // "healthy", "degraded", "unhealthy" or "unknown"
  std::vector<std::string> capabilities{};
  std::optional<NodeEndpoints> endpoints{};
  std::optional<NodeMetadata> metadata{};

  void serialize(std::string& out) const;
};

struct EdgeMetrics {
  std::optional<std::uint64_t> request_count{};
  std::optional<double> avg_latency_ms{};
  std::optional<double> latency_ms{};
  std::optional<double> bandwidth_mbps{};
  std::optional<double> packet_loss{};
  std::optional<std::string> last_measured{};
};

struct TopologyEdge {
  std::string from;
  std::string to;
  std::string type;
  std::optional<std::string> capability{};
  std::optional<EdgeMetrics> metrics{};

  void serialize(std::string& out) const;
};

struct TopologyHealth {
  std::string overall;  // "healthy", "degraded" or "unhealthy"
  std::uint64_t vantles_healthy = 0;
  std::uint64_t vantles_total = 0;
};

// What the two builders make; the handler adds the health summary.
struct Topology {
  std::vector<TopologyNode> vantles;
  std::vector<TopologyEdge> connections;
};

// The reply body.
struct TopologyResponse {
  std::vector<TopologyNode> vantles;
  std::vector<TopologyEdge> connections;
  TopologyHealth health_status;
  std::optional<std::string> error{};  // only in the degraded reply

  std::string to_json() const;
};

// The synthetic graph: security-{family}-{node} and discovery-{family}-{node}, one edge from the
// second to the first. The node is HALVEX_NODE_ID, else "standalone"; the family
// HALVEX_FAMILY_ID, else FAMILY_ID, else "dev" (an empty value is used unchanged). Their sockets
// are placed in the runtime directory (HALVEX_SOCKET_DIR first).
Topology standalone_topology();

// The graph of what the state's discovery finds; the discovery's error when it fails.
boost::asio::awaitable<core::socket_discovery::DiscoveryOutcome<Topology>> build_live_topology(
    ApiStateHandle state);

// An edge target's latency in milliseconds: the endpoint text parsed, a Unix socket timed by a
// connect (500 ms), then (for every other kind, or when the connect fails) a "ping" call and then
// a "health" call, 500 ms each. None when the text does not parse or nothing answers.
boost::asio::awaitable<std::optional<double>> probe_edge_latency(std::string endpoint);

// The milliseconds one call of `method` took when it returned a result; none on any error.
boost::asio::awaitable<std::optional<double>> probe_rpc_latency(types::TransportEndpoint endpoint,
                                                                std::string method);

// "healthy" when every node is (no nodes included), "unhealthy" when none is, else "degraded".
TopologyHealth compute_topology_health(const std::vector<TopologyNode>& nodes);

boost::asio::awaitable<HttpResponse> topology_handler(RouteCall call);

}  // namespace halvex::api
