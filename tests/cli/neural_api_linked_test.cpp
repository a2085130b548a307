// The Neural API server that nucleus start runs in its own process: it works on the nucleus's
// lifecycle manager (what the nucleus registered is what its lifecycle methods report, and what
// it registers lands with the nucleus), watches no vantle itself and serves until it is told to
// stop.

#include "cli/modes/neural_api.hpp"

#include "base/log_targets.hpp"
#include "core/serving/background_tasks.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "servers/neural_api_server/running_server.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The linked runner on a thread of its own, stopped (and joined) when the test ends.
test_support::RunningServer linked_runner(const fs::path& socket,
                                          lifecycle_manager::LifecycleManager lifecycle,
                                          std::optional<std::uint16_t> port, bool tcp_only) {
  return test_support::RunningServer([&](std::shared_ptr<core::serving::StopSignal> stop) {
    return run_neural_api_linked("graphs", "f1", socket, std::nullopt, std::move(lifecycle), port,
                                 tcp_only, true, std::move(stop));
  });
}

class NeuralApiLinkedTest : public ::testing::Test {
 protected:
  NeuralApiLinkedTest() {
    env_.unset_secure_channel_settings();
    env_.set("HALVEX_SOCKET_DIR", run_dir().string());
    env_.set("XDG_RUNTIME_DIR", dir_.path().string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());
    env_.set("HOME", dir_.path().string());
    for (const char* name :
         {"FAMILY_ID", "HALVEX_FAMILY_ID", "VANTLE_BIND_MODE", "HALVEX_MODE", "HALVEX_AUTH_MODE"}) {
      env_.unset(name);
    }
    fs::create_directories(run_dir());
    fs::create_directories(dir_.path() / "graphs");
    fs::current_path(dir_.path());
  }
  ~NeuralApiLinkedTest() override { fs::current_path(cwd_); }

  fs::path run_dir() const { return dir_.path() / "run"; }
  fs::path socket() const { return run_dir() / "neural-api-f1.sock"; }
  bool logged(std::string_view message) const {
    const auto messages = log_.messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  bool logged_containing(std::string_view part) const {
    const auto messages = log_.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
  }

  fs::path cwd_ = fs::current_path();
  test_env::EnvScope env_;
  test_env::TempDir dir_;
  test_logs::LogCapture log_{std::string(base::log_targets::kModesNeuralApi)};
  test_logs::LogCapture monitoring_{std::string(base::log_targets::kLifecycleManagerMonitoring)};
};

TEST_F(NeuralApiLinkedTest, ServesTheNucleusManagerUntilItsStopWithoutWatchingIt) {
  auto nucleus = lifecycle_manager::LifecycleManager::make("f1");
  nucleus.register_vantle("kellisar", run_dir() / "kellisar-f1.sock", std::nullopt, std::nullopt);
  auto runner = linked_runner(socket(), nucleus, std::nullopt, false);
  ASSERT_TRUE(
      test_support::wait_for_unix_socket(socket().string(), test_support::deadline_in(60s)));

  auto client = test_support::LineClient::connect_unix(socket().string());
  ASSERT_TRUE(client);
  const auto status = client->call("lifecycle.status", bj::array{}, 60s);
  ASSERT_TRUE(status);
  const bj::array& listed = status->at("result").at("vantles").as_array();
  ASSERT_EQ(listed.size(), 1u) << bj::serialize(*status);
  EXPECT_EQ(listed[0].at("name"), "kellisar");
  // A registration through the server lands in the nucleus's manager.
  const auto registered = client->call(
      "lifecycle.register",
      bj::object{{"name", "ombrel"}, {"socket_path", (run_dir() / "ombrel-f1.sock").string()}},
      60s);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->at("result").at("topology_version"), 2) << bj::serialize(*registered);
  EXPECT_TRUE(nucleus.get_vantle("ombrel"));

  runner.stop();
  const auto outcome = runner.wait_end();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error().full();
  // The nucleus keeps its vantles after the server is gone.
  EXPECT_TRUE(nucleus.get_vantle("kellisar"));

  EXPECT_TRUE(logged(
      "║           🧠 Neural API Server Starting (VEZERAR-linked) 🧠              ║"));
  EXPECT_TRUE(logged("  Lifecycle: shared (VEZERAR in-process manager)"));
  EXPECT_TRUE(logged("  Socket Path: " + socket().string()));
  EXPECT_TRUE(logged("  Protocols: JSON-RPC + tarpc (G64 cephalization)"));
  EXPECT_TRUE(logged("  tarpc Socket: " + (run_dir() / "neural-api-f1.tarpc.sock").string()));
  EXPECT_TRUE(logged("🚀 Starting Neural API server (lifecycle-linked)..."));
  EXPECT_FALSE(logged_containing("ZRQN"));
  EXPECT_FALSE(logged_containing("HTTP API Socket"));
  // The nucleus watches its manager; a second loop would resurrect a failed vantle twice.
  EXPECT_FALSE(monitoring_.count(spdlog::level::info, "🔍 Starting lifecycle monitoring"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(run_dir() / "neural-api-f1.tarpc.sock")));
}

// TCP-only without a port sets no TCP option: the server stays on its socket, with no sidecar.
TEST_F(NeuralApiLinkedTest, TcpOnlyWithoutAPortServesTheSocketWithoutTheSidecar) {
  auto runner =
      linked_runner(socket(), lifecycle_manager::LifecycleManager::make("f1"), std::nullopt, true);
  ASSERT_TRUE(
      test_support::wait_for_unix_socket(socket().string(), test_support::deadline_in(60s)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(run_dir() / "neural-api-f1.tarpc.sock")));

  runner.stop();
  const auto outcome = runner.wait_end();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome) << outcome->error().full();
  EXPECT_TRUE(
      logged("  Transport: TCP-only (port 0) — DEPRECATED PATTERN. Use --bind-mode dual. Transport "
             "resolved by atomic composition."));
  EXPECT_FALSE(logged_containing("Socket Path"));
  EXPECT_FALSE(logged_containing("tarpc Socket"));
}

TEST_F(NeuralApiLinkedTest, AServeFailureIsTheRunsError) {
  // No Unix listener can be bound at a path longer than a socket address holds, and no TCP port
  // is given.
  auto runner = linked_runner(run_dir() / std::string(120, 'x'),
                              lifecycle_manager::LifecycleManager::make("f1"), std::nullopt, false);

  const auto outcome = runner.wait_end();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message(), "Neural API server failed");
}

}  // namespace
}  // namespace halvex::cli
