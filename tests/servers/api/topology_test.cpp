// The topology route: the synthetic graph of a standalone API, the graph of what the discovery
// finds with its edges and their latency probes, the health summary and the degraded reply.

#include "servers/api/handlers/topology.hpp"

#include "api_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"
#include "topology_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

using namespace discovery_testing;

// Runs the handler on an io_context of its own and hands back the raw body for exact comparison.
// The 200 and the JSON type are expected of every state passed in, including one whose discovery
// fails: that failure is told in the body, not in the status.
std::string topology_body(ApiStateHandle state) {
  boost::asio::io_context io;
  const HttpResponse response = test_support::run(
      io, topology_handler(RouteCall{std::move(state), testing::request("GET", "/"), {}}));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json");
  return response.body;
}

// Takes the caller's io_context because scripted vantles listen on it: they can answer the latency
// probes only if the same context runs both sides. If the build fails, the failure is recorded and
// an empty topology returned, so callers check sizes before indexing.
Topology live_topology(boost::asio::io_context& io, DiscoveryAnswer answer) {
  auto built = test_support::run(io, build_live_topology(state_with(std::move(answer), false)));
  EXPECT_TRUE(built.has_value());
  return built ? *std::move(built) : Topology{};
}

TEST(TopologyRoute, StandaloneGraphExactly) {
  test_env::EnvScope env;
  // With these three unset, the family falls back to "dev" and the node to "standalone", which is
  // what the ids below are made of.
  for (const char* name : {"HALVEX_NODE_ID", "HALVEX_FAMILY_ID", "FAMILY_ID"}) env.unset(name);
  env.set("HALVEX_SOCKET_DIR", "/run/hx");
  // A standalone API never asks its discovery, so a failing one changes nothing.
  EXPECT_EQ(
      topology_body(state_with(discovery_error("down"), true)),
      R"({"vantles":[)"
      R"({"id":"security-dev-standalone","name":"security-provider","type":"security",)"
      R"("health":"healthy","capabilities":["security","crypto.encrypt","crypto.decrypt",)"
      R"("crypto.sign","identity"],"endpoints":{"unix_socket":"/run/hx/security-dev.sock"},)"
      R"("metadata":{"version":"4.57.0","family_id":"dev","node_id":"standalone","trust_level":3}},)"
      R"({"id":"discovery-dev-standalone","name":"discovery-provider","type":"discovery",)"
      R"("health":"healthy","capabilities":["discovery","http.request","http.get","http.post"],)"
      R"("endpoints":{"unix_socket":"/run/hx/discovery-dev.sock"},)"
      R"("metadata":{"version":"4.57.0","family_id":"dev","node_id":"standalone","trust_level":3}}],)"
      R"("connections":[{"from":"discovery-dev-standalone","to":"security-dev-standalone",)"
      R"("type":"capability_invocation","capability":"crypto.encrypt","metrics":)"
      R"({"avg_latency_ms":1.0,"latency_ms":1.0,"packet_loss":0.0,"last_measured":"standalone-mode"}}],)"
      R"("health_status":{"overall":"healthy","vantles_healthy":2,"vantles_total":2}})");
}

// Ids have the form security-<family>-<node>, while the socket name carries the family alone.
// HALVEX_FAMILY_ID wins over FAMILY_ID: with "f" and "g" both set, the family is f, and g is taken
// once the first is missing.
TEST(TopologyRoute, StandaloneIdentityFromTheEnvironment) {
  const struct {
    // nullopt stands for a variable that is not set. The bytes 0xff and 0xfe in the last case can
    // never occur in UTF-8, so both the node and the family end at their defaults.
    std::optional<std::string> node, halvex_family, family;
    std::string security_id, socket;
  } cases[] = {
      {"n1", "f", "g", "security-f-n1", "/run/hx/security-f.sock"},
      {std::nullopt, std::nullopt, "g", "security-g-standalone", "/run/hx/security-g.sock"},
      // Empty values are values.
      {"", "", "g", "security--", "/run/hx/security-.sock"},
      // A value that is not text counts as missing.
      {"\xff", std::nullopt, "\xfe", "security-dev-standalone", "/run/hx/security-dev.sock"},
  };
  for (const auto& c : cases) {
    test_env::EnvScope env;
    env.set("HALVEX_SOCKET_DIR", "/run/hx");
    env.put("HALVEX_NODE_ID", c.node);
    env.put("HALVEX_FAMILY_ID", c.halvex_family);
    env.put("FAMILY_ID", c.family);
    const Topology topology = standalone_topology();
    ASSERT_EQ(topology.vantles.size(), 2u);
    EXPECT_EQ(topology.vantles[0].id, c.security_id);
    EXPECT_EQ(topology.vantles[0].endpoints->unix_socket, c.socket);
    // The edge must name the same id as the node it points to, whatever the environment made of
    // it.
    EXPECT_EQ(topology.connections.at(0).to, c.security_id);
  }
}

TEST(TopologyRoute, LiveRepliesWithoutVantlesAndOnDiscoveryError) {
  // Finding nothing is a valid answer and counts as healthy with 0 of 0. A failed discovery has
  // the same empty lists and zero counts, so "degraded" and the "error" member are what tell the
  // two apart.
  EXPECT_EQ(topology_body(state_with(std::vector<sd::DiscoveredVantle>{}, false)),
            R"({"vantles":[],"connections":[],)"
            R"("health_status":{"overall":"healthy","vantles_healthy":0,"vantles_total":0}})");
  EXPECT_EQ(topology_body(state_with(discovery_error("boom"), false)),
            R"({"vantles":[],"connections":[],)"
            R"("health_status":{"overall":"degraded","vantles_healthy":0,"vantles_total":0},)"
            R"("error":"Live discovery failed: Network error: boom"})");
}

TEST(LiveTopology, NodesFromDiscoveredVantles) {
  boost::asio::io_context io;
  const Topology topology =
      live_topology(io, std::vector<sd::DiscoveredVantle>{
                            vantle("a-b-c-d", sd::VantleType::Storage, "unix:///run/a.sock", "f1"),
                            vantle("alpha", sd::VantleType::Custom, "unix://unix:///x",
                                   std::nullopt, sd::VantleHealth::Unknown),
                            vantle("a-", sd::VantleType::Ai, "https://h:8443/rpc"),
                            vantle("bare", sd::VantleType::Compute, "/run/a.sock"),
                            vantle("short", sd::VantleType::Compute, "unix://"),
                            vantle("word", sd::VantleType::Compute, "http"),
                        });
  // Stops the test on a wrong count, because the loop below uses the same index for the nodes and
  // for the six expected rows.
  ASSERT_EQ(topology.vantles.size(), 6u);
  // None of these vantles is of the orchestration or security type, and edges run only from the
  // former to the latter.
  EXPECT_TRUE(topology.connections.empty());

  std::string first;
  topology.vantles[0].serialize(first);
  // The node's type is the vantle's name, not its kind.
  EXPECT_EQ(
      first,
      R"({"id":"a-b-c-d","name":"a-b-c-d-name","type":"a-b-c-d-name","health":"healthy",)"
      R"("capabilities":["cap.a","cap.b"],"endpoints":{"unix_socket":"/run/a.sock"},)"
      R"("metadata":{"version":"1.2.3-rc.1","family_id":"f1","node_id":"d","trust_level":3}})");

  const struct {
    std::string endpoints;  // the member's text; empty when it is left out
    std::string metadata;
  } expected[] = {
      {R"("endpoints":{"unix_socket":"/run/a.sock"})",
       R"("metadata":{"version":"1.2.3-rc.1","family_id":"f1","node_id":"d","trust_level":3})"},
      {R"("endpoints":{"unix_socket":"/x"})",
       R"("metadata":{"version":"1.2.3-rc.1","node_id":"alpha","trust_level":1})"},
      {R"("endpoints":{"http":"https://h:8443/rpc"})",
       R"("metadata":{"version":"1.2.3-rc.1","node_id":"","trust_level":1})"},
      {"", R"("node_id":"bare")"},
      {R"("endpoints":{"unix_socket":""})", R"("node_id":"short")"},
      {R"("endpoints":{"http":"http"})", R"("node_id":"word")"},
  };
  for (std::size_t i = 0; i < topology.vantles.size(); ++i) {
    std::string node;
    topology.vantles[i].serialize(node);
    if (expected[i].endpoints.empty()) {
      EXPECT_EQ(node.find("endpoints"), std::string::npos) << node;
    } else {
      EXPECT_NE(node.find(expected[i].endpoints), std::string::npos) << node;
    }
    EXPECT_NE(node.find(expected[i].metadata), std::string::npos) << node;
  }
}

// Every orchestration vantle calls every security vantle, in discovery order; each target is
// probed per edge by a connect, else by "ping", else by "health".
TEST(LiveTopology, EdgesAndTheirLatencies) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  env.unset_secure_channel_settings();
  boost::asio::io_context io;
  ScriptedVantle listening(io, dir.file("s1.sock"), [](const std::string&) {
    return std::optional<std::string>(R"("result":{})");
  });
  // The socket file exists but nobody accepts on it, so the connect probe to s2 fails.
  test_support::make_dead_socket(dir.path() / "s2.sock");
  // Over TCP there is no connect probe; "ping" fails here, so "health" decides.
  ScriptedVantle over_tcp(io, "", [](const std::string& method) {
    return std::optional<std::string>(
        method == "ping" ? R"("error":{"code":-32601,"message":"no ping"})" : R"("result":"ok")");
  });

  const Topology topology =
      live_topology(io, std::vector<sd::DiscoveredVantle>{
                            vantle("s1", sd::VantleType::Security, "unix://" + dir.file("s1.sock")),
                            vantle("o1", sd::VantleType::Orchestration, "unix:///nowhere.sock"),
                            vantle("st", sd::VantleType::Storage, "unix:///nowhere.sock"),
                            vantle("s2", sd::VantleType::Security, dir.file("s2.sock")),
                            vantle("o2", sd::VantleType::Orchestration, "unix:///nowhere.sock"),
                            vantle("s3", sd::VantleType::Security,
                                   fmt::format("tcp://127.0.0.1:{}", over_tcp.port())),
                        });
  EXPECT_EQ(topology.vantles.size(), 6u);

  // Two orchestration and three security vantles make 2 x 3 = 6 edges. The storage vantle is a
  // node but takes part in none of them.
  std::vector<std::string> pairs;
  for (const auto& edge : topology.connections) {
    pairs.push_back(edge.from + ">" + edge.to);
    EXPECT_EQ(edge.type, "capability_invocation");
    EXPECT_EQ(edge.capability, "encryption");
    std::string text;
    edge.serialize(text);
    // An unreachable target keeps its edge and loses only the "metrics" member, so the graph still
    // shows the relation.
    if (edge.to == "s2") {
      EXPECT_EQ(text.find("metrics"), std::string::npos) << text;
      continue;
    }
    ASSERT_TRUE(edge.metrics) << text;
    const boost::json::object metrics =
        boost::json::parse(text).as_object().at("metrics").as_object();
    std::vector<std::string> keys;
    for (const auto& member : metrics) keys.emplace_back(member.key());
    // A live edge has no packet_loss, since nothing measures it, and the comparison also fixes the
    // order of the keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"avg_latency_ms", "latency_ms", "last_measured"}));
    // Each edge is probed once, so the average is the single measurement itself.
    EXPECT_EQ(edge.metrics->avg_latency_ms, edge.metrics->latency_ms);
    EXPECT_GE(*edge.metrics->latency_ms, 0.0);
    // The time is given in UTC with a numeric offset, not with a trailing "Z".
    EXPECT_TRUE(edge.metrics->last_measured->ends_with("+00:00")) << text;
  }
  EXPECT_EQ(pairs,
            (std::vector<std::string>{"o1>s1", "o1>s2", "o1>s3", "o2>s1", "o2>s2", "o2>s3"}));
  // A bare connect measures s1 without asking it anything.
  EXPECT_TRUE(listening.methods().empty());
  // s3 is the target of two edges, from o1 and from o2, and each repeats the pair of calls: a
  // result is not shared between edges.
  EXPECT_EQ(over_tcp.methods(), (std::vector<std::string>{"ping", "health", "ping", "health"}));
}

TEST(LiveTopology, LatencyProbeFallsBackAndGivesUp) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  env.unset_secure_channel_settings();
  boost::asio::io_context io;
  ScriptedVantle pinged(io, "", [](const std::string& method) {
    return std::optional<std::string>(method == "ping" ? R"("result":"pong")"
                                                       : R"("error":{"code":1,"message":"x"})");
  });
  ScriptedVantle refusing(io, "", [](const std::string&) {
    return std::optional<std::string>(R"("error":{"code":1,"message":"x"})");
  });
  // A null result is no result.
  ScriptedVantle empty(
      io, "", [](const std::string&) { return std::optional<std::string>(R"("result":null)"); });
  test_support::make_dead_socket(dir.path() / "dead.sock");

  // `asked` is the server behind the endpoint, or null where no server can have been asked. The
  // third endpoint has no scheme, yet its server receives both calls, so a plain host:port is
  // taken as TCP. A dead socket and a text that is no endpoint both come back as no latency rather
  // than as an error.
  const struct {
    std::string endpoint;
    bool answers;
    const ScriptedVantle* asked;
    std::vector<std::string> methods;
  } cases[] = {
      {fmt::format("tcp://127.0.0.1:{}", pinged.port()), true, &pinged, {"ping"}},
      {fmt::format("tcp://127.0.0.1:{}", refusing.port()), false, &refusing, {"ping", "health"}},
      {fmt::format("127.0.0.1:{}", empty.port()), false, &empty, {"ping", "health"}},
      {"unix://" + dir.file("dead.sock"), false, nullptr, {}},
      {"not an endpoint", false, nullptr, {}},
  };
  for (const auto& c : cases) {
    const std::optional<double> latency = test_support::run(io, probe_edge_latency(c.endpoint));
    EXPECT_EQ(latency.has_value(), c.answers) << c.endpoint;
    if (c.asked) {
      // Each server belongs to one case, so its complete call list is that case's. "health" is
      // asked only after "ping" brought no result; the first server, which answers "ping", never
      // sees it.
      EXPECT_EQ(c.asked->methods(), c.methods) << c.endpoint;
    }
  }
}

TEST(TopologyHealthSummary, CountsHealthyNodes) {
  // Builds nodes that differ in health alone; the id, name and type are fillers.
  const auto nodes = [](std::vector<std::string> healths) {
    std::vector<TopologyNode> built;
    for (auto& health : healths) built.push_back(TopologyNode{"i", "n", "t", std::move(health)});
    return built;
  };
  // The summary is "healthy" when the healthy count equals the total, "degraded" when it is lower
  // but above zero, and "unhealthy" when it is zero. An empty list meets both the first and the
  // last condition, 0 of 0, and must come out as "healthy", so the order in which the conditions
  // are tested matters.
  const struct {
    std::vector<std::string> healths;
    std::string overall;
    std::uint64_t healthy;
  } cases[] = {
      {{}, "healthy", 0},
      {{"healthy", "healthy"}, "healthy", 2},
      {{"healthy", "unknown"}, "degraded", 1},
      {{"unknown", "unknown"}, "unhealthy", 0},
      // Only the exact word counts.
      {{"Healthy", "degraded"}, "unhealthy", 0},
  };
  for (const auto& c : cases) {
    const TopologyHealth health = compute_topology_health(nodes(c.healths));
    EXPECT_EQ(health.overall, c.overall) << c.healths.size();
    EXPECT_EQ(health.vantles_healthy, c.healthy);
    // The total counts nodes of any health: "healthy" with "unknown" gives 1 of 2.
    EXPECT_EQ(health.vantles_total, c.healths.size());
  }
}

}  // namespace
}  // namespace halvex::api
