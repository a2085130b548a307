// The vantle listing over a socket directory of the test's own: a scanned socket that nobody
// serves, and endpoints of the router's registry merged in after the scan.

#include "handlers/topology/topology_handlers.hpp"

#include "base/log_targets.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::topology_handlers {
namespace {

namespace bj = boost::json;

boost::asio::awaitable<bj::array> register_then_collect(TopologyHandlers state,
                                                        std::string dead_socket) {
  const types::TransportEndpoint beta = types::UnixSocket{"/run/x/beta.sock"};
  co_await state.router->register_capability("crypto", "beta", beta, "test");
  co_await state.router->register_capability("storage", "beta", beta, "test");
  // The scanned socket's own URI is not its path: it is listed a second time.
  const types::TransportEndpoint dead = types::UnixSocket{std::move(dead_socket)};
  co_await state.router->register_capability("relay", "dead", dead, "test");
  co_return co_await collect_running_vantles(state);
}

TEST(VantleCollection, ScannedSocketsThenRegistryEndpoints) {
  test_env::EnvScope env;
  test_support::TempDir dir;
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  env.unset("XDG_RUNTIME_DIR");
  // Nobody listens on these files; one is of another family.
  std::ofstream(dir.path() / "dead-unitfam.sock") << "";
  std::ofstream(dir.path() / "dead-unitfam.pid") << " 4242 \n";
  std::ofstream(dir.path() / "other-elsefam.sock") << "";
  const std::string dead_socket = (dir.path() / "dead-unitfam.sock").string();

  TopologyHandlers state;
  state.family_id = "unitfam";
  state.router = neural_router::NeuralRouter::create(
      "unitfam", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
  boost::asio::io_context io;
  const auto entries = test_support::run(io, register_then_collect(state, dead_socket));

  ASSERT_EQ(entries.size(), 3u) << bj::serialize(entries);
  const auto& scanned = entries[0].as_object();
  const std::string error = bj::value_to<std::string>(scanned.at("capability_probe_error"));
  EXPECT_TRUE(error.starts_with("connect failed: ")) << error;
  bj::object expected_scanned{{"capabilities", bj::array{}},
                              {"capability_probe_error", error},
                              {"health", "unreachable"},
                              {"id", "dead-unitfam"},
                              {"name", "dead"},
                              {"pid", 4242},
                              {"resource_usage", nullptr},
                              {"socket", dead_socket},
                              {"socket_path", dead_socket},
                              {"status", "unreachable"},
                              {"vantle_type", "dead"},
                              {"version", nullptr}};
  // Compared as text: the members come out in ascending key order.
  EXPECT_EQ(bj::serialize(scanned), bj::serialize(expected_scanned));

  // beta is registered twice at one endpoint and listed once, under one of its capabilities.
  std::vector<std::string> registry_ids;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const auto& entry = entries[i].as_object();
    registry_ids.push_back(bj::value_to<std::string>(entry.at("id")));
    EXPECT_EQ(entry.at("health"), "running");
    EXPECT_TRUE(entry.at("pid").is_null());
    EXPECT_FALSE(entry.contains("capability_probe_error"));
    EXPECT_EQ(entry.at("capabilities").as_array().size(), 1u);
    EXPECT_EQ(entry.at("socket"), entry.at("socket_path"));
    const std::string uri =
        entry.at("name") == "beta" ? "unix:///run/x/beta.sock" : "unix://" + dead_socket;
    EXPECT_EQ(entry.at("socket"), bj::value(uri));
  }
  std::sort(registry_ids.begin(), registry_ids.end());
  EXPECT_EQ(registry_ids, (std::vector<std::string>{"beta-unitfam", "dead-unitfam"}));
}

// Another user's socket under a vantle's name is no vantle of this user's: the scan names it with
// its owner, once however many names lead to it, and lists nothing for it.
TEST(VantleCollection, AStrangersSocketIsNamedOnceAndNotListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a foreign socket needs root to be made";
  test_env::EnvScope env;
  test_support::TempDir dir;
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  env.unset("XDG_RUNTIME_DIR");
  const std::string stranger = dir.file("stranger-unitfam.sock");
  std::ofstream(stranger) << "";
  ASSERT_EQ(::lchown(stranger.c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(stranger, dir.path() / "alias-unitfam.sock");

  TopologyHandlers state;
  state.family_id = "unitfam";
  state.router = neural_router::NeuralRouter::create(
      "unitfam", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
  test_logs::LogCapture logs(std::string(base::log_targets::kHostListenerOwner));
  boost::asio::io_context io;
  const auto entries = test_support::run(io, collect_running_vantles(state));

  EXPECT_TRUE(entries.empty()) << bj::serialize(entries);
  const auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
  EXPECT_TRUE(messages[0].starts_with("Skipping socket " + dir.path().string() + "/"))
      << messages[0];
  EXPECT_TRUE(messages[0].ends_with("-unitfam.sock: it belongs to uid 65534, not this user"))
      << messages[0];
}

}  // namespace
}  // namespace halvex::topology_handlers
