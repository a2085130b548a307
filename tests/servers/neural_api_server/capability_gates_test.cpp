// Capability calls across gates, with two Neural API servers of one family serving in this
// process: a provider registered on gate B is called there with gate "local" and from gate A by
// naming gate B, and a capability nobody provides is an error; with a stand-in lyrion relaying
// to gate B, gate A reaches the provider through the mesh.

#include "servers/neural_api_server/running_server.hpp"

#include "core/socket_discovery/capability_domains.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/env_scope.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace halvex::neural_api_server {
namespace {

namespace fs = std::filesystem;
using test_support::kPatience;
using test_support::LineClient;
using test_support::RunningServer;

class CapabilityGates : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"FAMILY_ID", "HALVEX_FAMILY_ID", "HALVEX_ZRQN_ENFORCE", "HALVEX_INSECURE", "IPC_PROTOCOL",
          "HALVEX_AUTH_MODE", "FERROX_UDS_REQUIRE_ZRQN", "ZRQN_STRICT_MODE", "VANTLE_BIND_MODE",
          "NOTIFY_SOCKET", "HALVEX_STRICT_DISCOVERY", "NEURAL_API_SOCKET"}) {
      env_.unset(name);
    }
    // Nothing to join: both gates start straight away, without waiting for a Roduv Ozuvuz.
    env_.set("HALVEX_MODE", "join");
    for (const char* sub : {"run", "graphs", "elsewhere"})
      fs::create_directories(dir_.path() / sub);
    env_.set("HALVEX_SOCKET_DIR", (dir_.path() / "run").string());
    env_.set("XDG_RUNTIME_DIR", dir_.path().string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());
    // The capability-to-vantle table is the process's; each test starts from the built-in one.
    core::socket_discovery::capability_domains_testing::clear_registrations();
  }

  ServerHandle make_server(const std::string& name) {
    auto router =
        neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron());
    auto server = NeuralApiServer::create(dir_.path() / "graphs", "fam", socket_of(name), router);
    server->background_timing.prune_period = std::chrono::hours(1);
    server->background_timing.discovery_period = std::chrono::hours(1);
    server->plain_line_idle_limit = std::chrono::seconds(5);
    return server;
  }

  // Where a gate's Neural API listens; all gates of the test share one socket directory, as
  // gates of several families on one host do.
  std::string socket_of(const std::string& gate) const {
    return (dir_.path() / "run" / ("neural-api-" + gate + ".sock")).string();
  }

  // One call on a fresh connection; the whole answer. Waits for the server's start-up.
  boost::json::value call(const std::string& server, std::string_view method,
                          const boost::json::value& params) {
    if (!test_support::wait_for_unix_socket(socket_of(server),
                                            test_support::deadline_in(kPatience))) {
      ADD_FAILURE() << "no socket " << socket_of(server);
      return nullptr;
    }
    auto client = LineClient::connect_unix(socket_of(server));
    if (!client) return nullptr;
    auto answer = client->call(method, params, kPatience);
    return answer ? *answer : boost::json::value(nullptr);
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
};

TEST_F(CapabilityGates, CallsReachTheProviderOnTheirOwnGateAndThroughANamedGate) {
  const std::string provider_socket = (dir_.path() / "elsewhere" / "corlath.sock").string();
  auto provider = test_support::start_standin(
      "corlath", provider_socket,
      boost::json::parse(R"({"methods": {"demo.echo": {"echo": true}, "echo": {"echo": true}}})"));
  RunningServer gate_a(make_server("gate-a"));
  RunningServer gate_b(make_server("gate-b"));

  const boost::json::value registered =
      call("gate-b", "capability.register",
           {{"capability", "demo"}, {"vantle", "corlath"}, {"socket", provider_socket}});
  ASSERT_TRUE(registered.as_object().contains("result")) << registered;

  // On gate B itself, with a routing trace.
  const boost::json::value local = call("gate-b", "capability.call",
                                        {{"capability", "demo"},
                                         {"operation", "echo"},
                                         {"args", {{"x", 1}}},
                                         {"gate", "local"},
                                         {"_routing_trace", true}});
  ASSERT_TRUE(local.as_object().contains("result")) << local;
  EXPECT_EQ(local.at("result").at("x"), 1) << local;
  EXPECT_TRUE(local.as_object().contains("_routing")) << local;

  // Gate A knows no provider of its own; naming gate B sends the call there.
  const boost::json::value unknown =
      call("gate-a", "capability.call",
           {{"capability", "demo"}, {"operation", "echo"}, {"args", {{"x", 2}}}});
  EXPECT_TRUE(unknown.as_object().contains("error")) << unknown;
  const boost::json::value gate =
      call("gate-a", "gate.register",
           {{"gate", "gate-b"}, {"endpoint", "unix://" + socket_of("gate-b")}});
  ASSERT_TRUE(gate.as_object().contains("result")) << gate;
  const boost::json::value remote = call(
      "gate-a", "capability.call",
      {{"capability", "demo"}, {"operation", "echo"}, {"args", {{"x", 3}}}, {"gate", "gate-b"}});
  ASSERT_TRUE(remote.as_object().contains("result")) << remote;
  EXPECT_EQ(remote.at("result").at("x"), 3) << remote;

  const boost::json::value listed = call("gate-a", "gate.list", boost::json::object{});
  EXPECT_EQ(listed.at("result").at("total"), 1) << listed;
}

TEST_F(CapabilityGates, TheMeshCarriesCallsForUnknownGatesAndUnprovidedCapabilities) {
  const std::string provider_socket = (dir_.path() / "elsewhere" / "corlath.sock").string();
  auto provider = test_support::start_standin(
      "corlath", provider_socket, boost::json::parse(R"({"methods": {"echo": {"echo": true}}})"));
  RunningServer gate_b(make_server("gate-b"));
  const boost::json::value registered =
      call("gate-b", "capability.register",
           {{"capability", "demo"}, {"vantle", "corlath"}, {"socket", provider_socket}});
  ASSERT_TRUE(registered.as_object().contains("result")) << registered;
  // Gate A's mesh vantle knows gate B; gate A itself knows no gate and no provider of "demo".
  auto lyrion =
      test_support::start_standin("lyrion", (dir_.path() / "run" / "lyrion-fam.sock").string(),
                                  std::nullopt, {"--mesh-gate", "gate-b=" + socket_of("gate-b")});
  RunningServer gate_a(make_server("gate-a"));

  const boost::json::value by_gate = call("gate-a", "capability.call",
                                          {{"capability", "demo"},
                                           {"operation", "echo"},
                                           {"args", {{"x", 4}}},
                                           {"gate", "gate-z"},
                                           {"_routing_trace", true}});
  ASSERT_TRUE(by_gate.as_object().contains("result")) << by_gate;
  EXPECT_EQ(by_gate.at("result").at("x"), 4) << by_gate;
  EXPECT_EQ(by_gate.at("_routing").at("provider"), "relay:gate-z") << by_gate;

  // No gate named: the direct route finds no provider here and falls back to the mesh.
  const boost::json::value fallback =
      call("gate-a", "capability.call",
           {{"capability", "demo.echo"}, {"args", {{"x", 5}}}, {"_routing_trace", true}});
  ASSERT_TRUE(fallback.as_object().contains("result")) << fallback;
  EXPECT_EQ(fallback.at("result").at("x"), 5) << fallback;
  EXPECT_EQ(fallback.at("_routing").at("provider"), "mesh_relay") << fallback;

  // What no gate of the mesh serves leaves the relay with nothing: the unknown gate is reported.
  const boost::json::value nowhere =
      call("gate-a", "capability.call",
           {{"capability", "nothing"}, {"operation", "here"}, {"gate", "gate-z"}});
  ASSERT_TRUE(nowhere.as_object().contains("error")) << nowhere;
  EXPECT_TRUE(boost::json::value_to<std::string>(nowhere.at("error").at("message"))
                  .ends_with("Gate 'gate-z' is not registered and relay fallback unavailable. "
                             "Register it via graph env or route.register before targeting it. "
                             "Known gates: []"))
      << nowhere;
}

}  // namespace
}  // namespace halvex::neural_api_server
