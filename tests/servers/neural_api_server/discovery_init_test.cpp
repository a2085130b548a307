// The server's own discovery and auto-announce: a running vantle that the server's discovery
// finds reaches the server's lifecycle manager, from its serve sequence and from the topology
// rescan alike; providers the translations name get the endpoint the router knows, once.

#include "servers/neural_api_server/serve/discovery_init.hpp"

#include "base/log_targets.hpp"
#include "handlers/topology/topology_handlers.hpp"
#include "host/vantle_binary.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/discovery_environment.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/serve/server.hpp"
#include "servers/neural_api_server/serve/startup_steps.hpp"
#include "servers/neural_api_server/server_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using server_testing::completed;
using server_testing::kFamily;

namespace asio = boost::asio;
using test_logs::LogCapture;

class DiscoveryInit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is changed before the server is built, so creation as well as the later
    // discovery runs see this test's directories.
    neural_router::discovery_testing::isolate_discovery_environment(env_, dir_.path(), run_dir());
    server_ = make_server();
  }

  // Each call builds a new router with an in-memory weight store, so two servers made in one test
  // share the directories on disk but no router entries. The rescan test relies on this when it
  // replaces server_ in each round.
  ServerHandle make_server() const {
    auto router = neural_router::NeuralRouter::create(
        kFamily, learned_routing::RoutingWeightStore::in_memory(),
        learned_routing::RoutingPerceptron());
    return NeuralApiServer::create(dir_.path(), kFamily, run_dir() / "neural-api-fam.sock", router);
  }

  std::filesystem::path run_dir() const { return dir_.path() / "run"; }

  // Drives a step that yields no value to its end before returning, so a test can check the state
  // it left on the very next line.
  void run(asio::awaitable<void> step) { test_support::run(io_, completed(std::move(step))); }

  // Copies the entries out while the router lends its map, so the caller keeps no reference into
  // it. A capability nobody registered gives an empty list, not a failure, which lets a test count
  // zero providers.
  std::vector<types::RegisteredCapability> providers(const std::string& capability) {
    return server_->router->with_capabilities([&](const auto& map) {
      const auto found = map.find(capability);
      return found == map.end() ? std::vector<types::RegisteredCapability>{} : found->second;
    });
  }

  // Members are destroyed in reverse order: the server goes first, then the io_context, then the
  // directory, and the environment scope last. Keep that order when adding members, so that
  // nothing outlives what it uses.
  test_env::EnvScope env_;
  test_support::TempDir dir_;
  asio::io_context io_;
  ServerHandle server_;
};

// A vantle nucleus start launched is found again by every discovery run: the run refreshes
// where it listens, while the pid halvex started, its launch position and its dependencies,
// which the orderly stop relies on, stay as nucleus start recorded them.
TEST_F(DiscoveryInit, ManagedVantleIsRefreshedAndKeepsWhatNucleusStartRecorded) {
  const std::string socket = (run_dir() / "ferrox-fam.sock").string();
  const boost::json::value script = boost::json::parse(
      R"({"methods": {"capabilities.list": {"result": {"capabilities": ["crypto.sign"]}}}})");
  auto ferrox = test_support::start_standin("ferrox", socket, script);
  auto lifecycle = server_->lifecycle_handlers.lifecycle;
  const auto pid = static_cast<std::uint32_t>(ferrox.pid());
  ASSERT_TRUE(lifecycle.register_launched_vantle("ferrox", dir_.path() / "old-ferrox.sock", pid,
                                                 dir_.path() / "bin" / "ferrox", "ferrox-node",
                                                 lifecycle_manager::PidOrigin::kStartedByHalvex));
  ASSERT_TRUE(
      lifecycle.register_vantle("ward", dir_.path() / "ward.sock", std::nullopt, std::nullopt));
  // These fields are written straight into the records because registration above takes no launch
  // position or dependencies. Both vantles must be registered first, since at() throws for a name
  // that is not in the map.
  lifecycle.vantles()->write([](lifecycle_manager::LifecycleManager::VantleMap& vantles) {
    vantles.at("ferrox").launch_index = 2;
    vantles.at("ferrox").depends_on = {"keeper"};
    vantles.at("ward").depends_on = {"ferrox"};
  });
  // The write above sets depends_on alone; this call derives the reverse links from it. Ward
  // depends on ferrox, so ferrox gets ward in depended_by, which is what the check after the runs
  // expects.
  lifecycle.rebuild_depended_by();

  // Discovery runs twice so that the second run meets a record the first has already refreshed.
  // What nucleus start recorded has to survive both.
  run(auto_discover_vantles(server_));
  run(auto_discover_vantles(server_));

  const auto record = lifecycle.get_vantle("ferrox");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->socket_path, socket);
  EXPECT_EQ(record->pid, pid);
  EXPECT_EQ(record->pid_origin, lifecycle_manager::PidOrigin::kStartedByHalvex);
  EXPECT_EQ(record->launch_index, 2u);
  EXPECT_EQ(record->depends_on, std::vector<std::string>{"keeper"});
  EXPECT_EQ(record->depended_by, std::vector<std::string>{"ward"});
  // An executable found on the search path is learnt; without one the recorded one stays.
  const host::VantleBinary found =
      host::find_vantle_binary("ferrox", host::duvidav_bin_search_dirs());
  // The test repeats the lookup itself to choose the expected path, so it holds whether or not a
  // ferrox executable is found on the search path.
  EXPECT_EQ(record->binary_path, found.found
                                     ? std::filesystem::path(std::string(found.path.as_string()))
                                     : dir_.path() / "bin" / "ferrox");
  EXPECT_EQ(record->node_id, "ferrox-node");
  // Being found by discovery does not move the vantle on: after two runs the record is still in
  // its incubating state.
  EXPECT_TRUE(record->state.is<lifecycle_manager::LifecycleState::Incubating>());
  EXPECT_EQ(lifecycle.get_vantle("ward")->depends_on, std::vector<std::string>{"ferrox"});
}

// "topology.rescan" runs the server's own discovery as the server stands when it is asked: a
// vantle started since is registered and handed to the lifecycle manager in use (a linked one
// too), and a server that serves over TCP alone scans its ports, not the socket directories.
TEST_F(DiscoveryInit, TopologyRescanRunsTheServersOwnDiscovery) {
  const std::string socket = (run_dir() / "ferrox-fam.sock").string();
  const boost::json::value script = boost::json::parse(
      R"({"methods": {"capabilities.list": {"result": {"capabilities": ["crypto.sign"]}}}})");
  auto ferrox = test_support::start_standin("ferrox", socket, script);
  enum class Shape { kAsMade, kLinkedLifecycle, kTcpOnly };
  for (const Shape shape : {Shape::kAsMade, Shape::kLinkedLifecycle, Shape::kTcpOnly}) {
    SCOPED_TRACE(static_cast<int>(shape));
    server_ = make_server();
    // The copy shares its records with the server's manager, which is why a vantle registered by
    // the rescan can be looked up through it afterwards.
    auto lifecycle = server_->lifecycle_handlers.lifecycle;
    // Here the lookup below goes to the linked manager. A rescan that held on to the manager the
    // server was created with would leave this one without a ferrox record.
    if (shape == Shape::kLinkedLifecycle) {
      lifecycle = lifecycle_manager::LifecycleManager::make(kFamily);
      NeuralApiServer::link_lifecycle(server_, lifecycle);
    }
    if (shape == Shape::kTcpOnly) server_ = NeuralApiServer::with_tcp_only(server_, 0);
    // The handlers are taken from server_ only after the shape has been applied, so the rescan
    // works with the server as it stands now.
    const auto answer = test_support::run(
        io_, topology_handlers::handle_topology_rescan(server_->topology_handlers, nullptr));
    ASSERT_TRUE(answer) << answer.error().full();
    EXPECT_EQ(answer->at("rescanned"), true);
    const auto entries = providers("crypto.sign");
    // Entries are counted, not merely searched for, so a vantle registered twice at the same
    // socket would show up as 2 and fail the check for 1.
    const auto at_socket =
        std::count_if(entries.begin(), entries.end(), [&](const types::RegisteredCapability& e) {
          return e.endpoint == types::TransportEndpoint(types::UnixSocket{socket});
        });
    const auto record = lifecycle.get_vantle("ferrox");
    if (shape == Shape::kTcpOnly) {
      EXPECT_EQ(at_socket, 0);
      EXPECT_FALSE(record.has_value());
      continue;
    }
    EXPECT_EQ(answer->at("new_capabilities_registered"), 1);
    EXPECT_EQ(at_socket, 1);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->socket_path, socket);
  }
}

// Puts router entries and translations in place directly, so the announce step can be tested
// without any vantle running.
class AutoAnnounce : public DiscoveryInit {
 protected:
  void register_in_router(const std::string& capability, const std::string& vantle,
                          types::TransportEndpoint endpoint) {
    run(server_->router->register_capability(capability, vantle, std::move(endpoint), "test"));
  }
  void translate(const std::string& semantic, const std::string& provider,
                 const std::string& method,
                 std::optional<capability_translation::ParamMappings> mappings = std::nullopt) {
    server_->translations->write([&](auto& registry) {
      registry.register_translation(semantic, provider, method, "", std::move(mappings), false);
    });
  }
  // Returns a copy made under the registry's read access. An unknown name gives a
  // default-constructed translation instead of a null pointer, so callers can read its fields
  // without a check.
  capability_translation::CapabilityTranslation translation(const std::string& semantic) {
    return server_->translations->read([&](const auto& registry) {
      const auto* found = registry.find(semantic);
      return found ? *found : capability_translation::CapabilityTranslation{};
    });
  }
};

// Five providers cover the endpoint forms: ferrox on a Unix socket, lyrion on TCP, vimble on an
// abstract socket, grubwick on HTTP, and kellisar with no router entry at all. Only the first two
// end up with a socket in their translations.
TEST_F(AutoAnnounce, ProvidersGetTheirEndpointOnceAndKeepTheirRenamings) {
  const std::string socket = (run_dir() / "ferrox-fam.sock").string();
  register_in_router("crypto.sign", "ferrox", types::UnixSocket{socket});
  register_in_router("mesh.status", "lyrion", types::TcpSocket{"127.0.0.1", 9905});
  register_in_router("ai.query", "vimble", types::AbstractSocket{"vimble-fam"});
  register_in_router("compute.run", "grubwick", types::HttpJsonRpc{"127.0.0.1", 8080});
  translate("crypto.sign", "ferrox", "crypto.sign_ed25519");
  // The router knows ferrox for "crypto.sign" only, yet this translation and "health" are
  // announced with it, so an endpoint is found by the provider's name and not by the semantic
  // name.
  translate("crypto.ecdh_derive", "ferrox", "crypto.x25519_derive_secret",
            capability_translation::ParamMappings{{"private_key", "our_secret"}});
  translate("health", "ferrox", "health");
  translate("mesh.status", "lyrion", "mesh.status");
  translate("ai.query", "vimble", "ai.query");
  translate("compute.health", "grubwick", "grubwick.health");
  translate("gossip.peers", "kellisar", "gossip.peers");
  // Marking the domain before the announce is what makes "crypto.sign" come out with kavrel set,
  // while "health", which lies outside that domain, stays without it.
  server_->translations->write([](auto& registry) { registry.kavrel_domains()["crypto"] = true; });

  LogCapture capture{std::string(base::log_targets::kNeuralApiServerDiscoveryInit)};
  run(auto_announce_translation_providers(server_));
  EXPECT_EQ(translation("crypto.sign").socket, socket);
  EXPECT_EQ(translation("crypto.sign").method, "crypto.sign_ed25519");
  EXPECT_TRUE(translation("crypto.sign").kavrel);
  // The announce fills in the endpoint of a translation that already exists, and the parameter
  // renaming given at registration has to come through unchanged.
  EXPECT_EQ(translation("crypto.ecdh_derive").param_mappings,
            (capability_translation::ParamMappings{{"private_key", "our_secret"}}));
  EXPECT_FALSE(translation("health").kavrel);
  EXPECT_EQ(translation("mesh.status").socket, "tcp://127.0.0.1:9905");
  EXPECT_EQ(translation("ai.query").socket, "");
  EXPECT_EQ(translation("compute.health").socket, "");
  EXPECT_EQ(translation("gossip.peers").socket, "");
  EXPECT_TRUE(
      capture.has(spdlog::level::info, "🔄 Auto-announced ferrox — 3 methods, socket: " + socket));
  // The count is of providers, not of translations: ferrox with three methods and lyrion with one
  // make 2.
  EXPECT_TRUE(capture.has(spdlog::level::info,
                          "✅ Auto-announce: updated 2 provider(s) from TOML translations"));

  // By now every provider with a usable endpoint has it in its translations, so a second run finds
  // nothing to change and must write no line at all, not even a summary.
  LogCapture again{std::string(base::log_targets::kNeuralApiServerDiscoveryInit)};
  run(auto_announce_translation_providers(server_));
  EXPECT_TRUE(again.lines().empty());
}

}  // namespace
}  // namespace halvex::neural_api_server
