/*
 * Builds a graph of vantles and their connections and writes it out as JSON text. The handler
 * picks a builder from the standalone flag: one fills in two fixed nodes and an edge, the other
 * turns discovery results into nodes and times each security vantle once per orchestration vantle.
 * Both yield a Topology, which the handler moves into a TopologyResponse once the healthy nodes
 * are counted; a failed discovery goes to degraded_body instead. Nodes and edges append themselves
 * to one shared output string, so the order of calls is the order of the text. No measurement is
 * kept between requests, so each live request probes again.
 */
#include "servers/api/handlers/topology.hpp"

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/utc_time.hpp"
#include "base/version.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "host/env_settings.hpp"
#include "host/system_paths.hpp"
#include "servers/api/internal/object_writer.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <utility>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace discovery = core::socket_discovery;

// Each step of an edge probe gets this long, so one unreachable target costs at most three times
// it per edge.
constexpr std::chrono::milliseconds kProbeStepLimit{500};

std::shared_ptr<spdlog::logger> topology_logger() {
  return base::module_logger(base::log_targets::kApiHandlersTopology);
}

using internal::ObjectWriter;

// Works for any item with a serialize(out) that appends exactly one JSON value. The comma goes
// before every item but the first, so an empty list gives "[]" and no comma trails.
template <class Item>
void write_list(std::string& out, const std::vector<Item>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    items[i].serialize(out);
  }
  out.push_back(']');
}

// Reads the steady clock, so a change of the system's wall time during a probe cannot distort the
// result or make it negative. The fraction is kept: 1500 microseconds give 1.5.
double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// With role "security", family "dev" and node "standalone" this gives the id
// "security-dev-standalone", the name "security-provider" and a socket file "security-dev.sock" in
// the runtime directory. The health is a fixed word and the socket is only named, not opened, so
// no process has to be running.
TopologyNode standalone_node(std::string_view role, const std::string& family_id,
                             const std::string& node_id, const std::filesystem::path& runtime_dir,
                             std::vector<std::string> capabilities) {
  TopologyNode node;
  node.id = fmt::format("{}-{}-{}", role, family_id, node_id);
  node.name = fmt::format("{}-provider", role);
  node.type = std::string(role);
  node.health = "healthy";
  node.capabilities = std::move(capabilities);
  const std::filesystem::path socket = runtime_dir / fmt::format("{}-{}.sock", role, family_id);
  // A path may hold bytes that are not UTF-8, while the JSON reply needs valid text, so the
  // conversion may alter such a path for display.
  node.endpoints = NodeEndpoints{base::utf8_lossy(socket.native()), std::nullopt};
  node.metadata = NodeMetadata{std::string(base::kProgramVersion), family_id, node_id, 3};
  return node;
}

// How a discovered vantle is reached, from its endpoint text: a Unix socket's path without its
// scheme (repeated schemes too), an HTTP address unchanged, nothing for any other text.
std::optional<NodeEndpoints> node_endpoints(std::string_view endpoint) {
  constexpr std::string_view kUnixScheme = "unix://";
  if (endpoint.starts_with(kUnixScheme)) {
    while (endpoint.starts_with(kUnixScheme)) endpoint.remove_prefix(kUnixScheme.size());
    return NodeEndpoints{std::string(endpoint), std::nullopt};
  }
  if (endpoint.starts_with("http")) return NodeEndpoints{std::nullopt, std::string(endpoint)};
  return std::nullopt;
}

// The last "-" segment of a vantle id, by which vantles name the node they run on.
std::string node_id_of(std::string_view id) {
  // "security-dev-node1" gives "node1". An id without a dash is returned whole, and one that ends
  // in a dash gives an empty string.
  const auto dash = id.rfind('-');
  return std::string(dash == std::string_view::npos ? id : id.substr(dash + 1));
}

// Maps one discovery record to a node. An endpoint that is neither a Unix socket nor HTTP leaves
// the node without endpoints, but the node still appears in the graph.
TopologyNode live_node(const discovery::DiscoveredVantle& vantle) {
  TopologyNode node;
  node.id = vantle.id.str();
  node.name = vantle.name;
  // Dashboards label a node by the vantle's own name, not by its kind.
  node.type = vantle.name;
  node.health = std::string(discovery::to_string(vantle.health));
  node.capabilities = vantle.capabilities;
  node.endpoints = node_endpoints(vantle.endpoint);
  NodeMetadata metadata;
  metadata.version = vantle.version.to_string();
  if (vantle.family_id) metadata.family_id = vantle.family_id->str();
  // Reads node.id, so the id has to be assigned before this point.
  metadata.node_id = node_id_of(node.id);
  // The level depends only on whether discovery reported a family: 3 with one, 1 without. It is
  // not the result of a trust evaluation.
  metadata.trust_level = vantle.family_id ? 3 : 1;
  node.metadata = std::move(metadata);
  return node;
}

// The status is set by hand because compute_topology_health would call an empty node list
// "healthy", which would hide the failure. Both lists stay empty and both counts are 0.
std::string degraded_body(std::string_view discovery_error) {
  TopologyResponse degraded;
  degraded.health_status = TopologyHealth{"degraded", 0, 0};
  degraded.error = fmt::format("Live discovery failed: {}", discovery_error);
  return degraded.to_json();
}

}  // namespace

// Appends to what `out` already holds. Each inner writer lives in its own block, so it is finished
// before the outer object goes on to its next member; widening that scope would mix the two
// objects' members.
void TopologyNode::serialize(std::string& out) const {
  ObjectWriter object(out);
  object.text("id", id);
  object.text("name", name);
  object.text("type", type);
  object.text("health", health);
  object.texts("capabilities", capabilities);
  if (endpoints) {
    ObjectWriter inner(object.key("endpoints"));
    inner.optional_text("unix_socket", endpoints->unix_socket);
    inner.optional_text("http", endpoints->http);
  }
  if (metadata) {
    ObjectWriter inner(object.key("metadata"));
    inner.optional_text("version", metadata->version);
    inner.optional_text("family_id", metadata->family_id);
    inner.optional_text("node_id", metadata->node_id);
    inner.optional_uint("trust_level", metadata->trust_level);
  }
}

void TopologyEdge::serialize(std::string& out) const {
  ObjectWriter object(out);
  object.text("from", from);
  object.text("to", to);
  object.text("type", type);
  object.optional_text("capability", capability);
  // An edge whose target did not answer has no metrics at all, so the whole member is left out
  // rather than written as an empty object.
  if (metrics) {
    ObjectWriter inner(object.key("metrics"));
    inner.optional_uint("request_count", metrics->request_count);
    inner.optional_number("avg_latency_ms", metrics->avg_latency_ms);
    inner.optional_number("latency_ms", metrics->latency_ms);
    inner.optional_number("bandwidth_mbps", metrics->bandwidth_mbps);
    inner.optional_number("packet_loss", metrics->packet_loss);
    inner.optional_text("last_measured", metrics->last_measured);
  }
}

std::string TopologyResponse::to_json() const {
  std::string out;
  // A size estimate that saves reallocations, not a limit: two vantles and one connection reserve
  // 256 + 640 + 192 = 1088 bytes, and longer text simply makes the string grow.
  out.reserve(256 + vantles.size() * 320 + connections.size() * 192);
  {
    // The writer sits in an inner block so that it is gone before `out` is returned. Moving the
    // return into the block would let the string be handed over while the writer still refers to
    // it.
    ObjectWriter object(out);
    write_list(object.key("vantles"), vantles);
    write_list(object.key("connections"), connections);
    {
      ObjectWriter health(object.key("health_status"));
      health.text("overall", health_status.overall);
      health.uint("vantles_healthy", health_status.vantles_healthy);
      health.uint("vantles_total", health_status.vantles_total);
    }
    object.optional_text("error", error);
  }
  return out;
}

// Touches no socket and awaits nothing, so it cannot fail for want of a vantle. The figures on its
// edge are constants, and last_measured holds a marker word where a live edge has a timestamp.
Topology standalone_topology() {
  const std::string node_id = host::env_text("HALVEX_NODE_ID").value_or("standalone");
  const std::string family_id = host::family_id_from_env().value_or("dev");
  const std::filesystem::path runtime_dir = host::resolve_runtime_dir();

  Topology topology;
  topology.vantles.push_back(
      standalone_node("security", family_id, node_id, runtime_dir,
                      {"security", "crypto.encrypt", "crypto.decrypt", "crypto.sign", "identity"}));
  topology.vantles.push_back(
      standalone_node("discovery", family_id, node_id, runtime_dir,
                      {"discovery", "http.request", "http.get", "http.post"}));
  EdgeMetrics metrics;
  metrics.avg_latency_ms = 1.0;
  metrics.latency_ms = 1.0;
  metrics.packet_loss = 0.0;
  metrics.last_measured = "standalone-mode";
  // The indexes rely on the order of the pushes above: 1 is the discovery node and 0 the security
  // node. Swapping the pushes would reverse the edge.
  topology.connections.push_back(TopologyEdge{topology.vantles[1].id, topology.vantles[0].id,
                                              "capability_invocation", "crypto.encrypt", metrics});
  return topology;
}

asio::awaitable<discovery::DiscoveryOutcome<Topology>> build_live_topology(ApiStateHandle state) {
  auto discovering = state->discovery->discover_all();
  discovery::DiscoveryOutcome<std::vector<discovery::DiscoveredVantle>> found =
      co_await std::move(discovering);
  // Leaves before any probe is made; the handler turns this error into the degraded reply.
  if (!found) co_return found.error();
  const auto log = topology_logger();
  log->info("   Discovered {} vantles for topology", found->size());

  Topology topology;
  topology.vantles.reserve(found->size());
  for (const auto& vantle : *found) topology.vantles.push_back(live_node(vantle));

  // Orchestrators call security providers for encryption; no other pair of kinds is drawn. The
  // probes run one after another, so a security vantle is probed once per orchestrator.
  for (const auto& source : *found) {
    // The cost grows with the product of the two kinds: two orchestrators and three security
    // vantles give six edges, and if those are Unix sockets that let every step time out, the
    // reply takes about 6 × 1.5 s = 9 s.
    if (source.vantle_type != discovery::VantleType::Orchestration) continue;
    for (const auto& target : *found) {
      if (target.vantle_type != discovery::VantleType::Security) continue;
      TopologyEdge edge{source.id.str(), target.id.str(), "capability_invocation", "encryption",
                        std::nullopt};
      auto probing = probe_edge_latency(target.endpoint);
      // A failed probe only leaves the metrics unset. The edge is still added below, so the graph
      // shows the relation even when its latency is unknown.
      if (const std::optional<double> latency = co_await std::move(probing)) {
        log->debug("Edge {} -> {} latency: {:.2f}ms (endpoint: {})", edge.from, edge.to, *latency,
                   target.endpoint);
        EdgeMetrics metrics;
        // One probe gives one sample, so the average and the latest value are the same number.
        // Request count, bandwidth and packet loss are not measured and stay absent.
        metrics.avg_latency_ms = *latency;
        metrics.latency_ms = *latency;
        metrics.last_measured = base::to_rfc3339_offset(base::now_utc());
        edge.metrics = std::move(metrics);
      }
      topology.connections.push_back(std::move(edge));
    }
  }
  co_return topology;
}

asio::awaitable<std::optional<double>> probe_edge_latency(std::string endpoint) {
  const std::optional<types::TransportEndpoint> parsed = types::TransportEndpoint::parse(endpoint);
  if (!parsed) co_return std::nullopt;

  // A Unix socket answers fastest to a bare connect, which asks the vantle nothing. A failed
  // connect (its time-out included) is not final: the calls below may still reach it.
  if (std::holds_alternative<types::UnixSocket>(parsed->address)) {
    // Times the connect alone. If it fails, its time is dropped, since probe_rpc_latency starts
    // its own clock for each call.
    const auto start = std::chrono::steady_clock::now();
    auto connecting = core::ipc::connect_with_timeout(kProbeStepLimit, *parsed);
    base::Result<core::ipc::IpcStream> connected = co_await std::move(connecting);
    if (connected) {
      connected->close();
      co_return milliseconds_since(start);
    }
  }
  // "health" is asked only when "ping" gave no result, so a target that answers the first call is
  // not called twice.
  auto pinging = probe_rpc_latency(*parsed, "ping");
  if (auto latency = co_await std::move(pinging)) co_return latency;
  auto asking_health = probe_rpc_latency(*parsed, "health");
  co_return co_await std::move(asking_health);
}

// The parameters are taken by value so that they live in the coroutine's frame; references to a
// caller's temporaries could dangle once the call suspends.
asio::awaitable<std::optional<double>> probe_rpc_latency(types::TransportEndpoint endpoint,
                                                         std::string method) {
  const auto start = std::chrono::steady_clock::now();
  const auto client = core::secure_channel::AtomicClient::from_endpoint(std::move(endpoint))
                          .with_timeout(kProbeStepLimit);
  auto calling = client.call(std::move(method), boost::json::object{});  // g++12 temps
  const core::secure_channel::CallResult result = co_await std::move(calling);
  if (!result) co_return std::nullopt;
  co_return milliseconds_since(start);
}

// Only the exact word "healthy" counts, so "unknown" and "degraded" nodes both lower the figure: 2
// healthy of 3 gives "degraded", 0 of 3 "unhealthy".
TopologyHealth compute_topology_health(const std::vector<TopologyNode>& nodes) {
  TopologyHealth health;
  health.vantles_total = nodes.size();
  for (const auto& node : nodes) {
    if (node.health == "healthy") ++health.vantles_healthy;
  }
  // This test has to come first: with no nodes both counts are 0, and the next branch would report
  // an empty graph as "unhealthy".
  if (health.vantles_healthy == health.vantles_total) {
    health.overall = "healthy";
  } else if (health.vantles_healthy == 0) {
    health.overall = "unhealthy";
  } else {
    health.overall = "degraded";
  }
  return health;
}

asio::awaitable<HttpResponse> topology_handler(RouteCall call) {
  const auto log = topology_logger();
  log->info("🌐 Building topology...");
  Topology topology;
  if (call.state->config.standalone_mode) {
    log->info("   Using standalone topology (HALVEX_STANDALONE_MODE=true) - works without vantles");
    topology = standalone_topology();
  } else {
    log->info("   Live mode: Building topology from discovered vantles");
    auto building = build_live_topology(call.state);
    discovery::DiscoveryOutcome<Topology> built = co_await std::move(building);
    if (!built) {
      // The flag was read above and the state never changes, so a live request that fails stays
      // live: it answers the degraded graph rather than the synthetic one.
      const std::string reason = built.error().message();
      log->warn("   Failed to build live topology: {}", reason);
      co_return HttpResponse::json(200, degraded_body(reason));
    }
    log->info("   Built topology with {} vantles, {} connections", built->vantles.size(),
              built->connections.size());
    topology = std::move(*built);
  }

  TopologyResponse response;
  // The count must be taken before the next line moves the nodes away; afterwards the list would
  // be empty and the reply would claim "healthy" with 0 of 0.
  response.health_status = compute_topology_health(topology.vantles);
  response.vantles = std::move(topology.vantles);
  response.connections = std::move(topology.connections);
  co_return HttpResponse::json(200, response.to_json());
}

}  // namespace halvex::api
