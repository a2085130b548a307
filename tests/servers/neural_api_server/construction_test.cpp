/*
 * Tests how a server is built from settings: what it reads from disk, what it shares with its
 * parts and what it logs. The fixture points the process environment into a fresh temporary
 * directory, and the tests then build servers through create_from_settings and inspect their
 * public fields. Servers made in one test see the same data directory, so how long each one lives
 * decides which of them holds the routing weight file. Where log lines are checked, the capture
 * has to exist before the call that writes them.
 */
#include "base/log_targets.hpp"
#include "graph/neural_executor/executor.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "servers/neural_api_server/serve/server.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace halvex::neural_api_server {
namespace {

namespace fs = std::filesystem;
using learned_routing::PerceptronWeights;
using test_env::EnvScope;
using test_env::TempDir;
using test_logs::LogCapture;

// Every system directory of the process points into the test's own directory.
class ConstructionTest : public ::testing::Test {
 protected:
  // Runs before any server is built, because the paths are taken from the environment during
  // construction. The unset variables keep values from the developer's own shell from changing the
  // socket paths that the tests compare.
  ConstructionTest() {
    env_.set("HOME", root_.path().string());
    env_.set("XDG_DATA_HOME", (root_.path() / "data").string());
    env_.set("XDG_CONFIG_HOME", (root_.path() / "config").string());
    env_.set("XDG_CACHE_HOME", (root_.path() / "cache").string());
    env_.set("XDG_STATE_HOME", (root_.path() / "state").string());
    env_.set("HALVEX_SOCKET_DIR", (root_.path() / "run").string());
    env_.unset("XDG_RUNTIME_DIR");
    env_.unset("FERROX_SOCKET");
    env_.unset("IPC_PROTOCOL");
  }

  // Follows XDG_DATA_HOME as set in the constructor; the weight store and the perceptron file are
  // both looked for here, so the two must change together.
  fs::path data_dir() const { return root_.path() / "data" / "halvex"; }

  // The arguments are the same on each call, so two servers alive at once compete for one weight
  // file.
  std::shared_ptr<NeuralApiServer> make_server() {
    return NeuralApiServer::create_from_settings("/graphs", "fam", root_.path() / "api.sock");
  }

  // Members are destroyed in reverse order, so env_ goes before the directory its variables point
  // into. Servers are locals of the test bodies and are gone before either.
  TempDir root_;
  EnvScope env_;
};

TEST_F(ConstructionTest, RoutingWeightsPersistAcrossConstructions) {
  {
    auto first = make_server();
    ASSERT_TRUE(first->router->with_routing_weights([](const auto& s) { return s.has_file(); }));
    first->router->update_routing_weights(
        [](auto& store) { store.record_outcome("math.add", "adder", true, 20); });
  }
  // The first server is gone, so its lock on the store file is released.
  auto second = make_server();
  // The record pointer stays inside the callback and only a bool leaves it. The count must be
  // exactly 1: one success recorded by the first server and read back by the second.
  const bool seen = second->router->with_routing_weights([](const auto& store) {
    const auto* record = store.find("math.add", "adder");
    return record != nullptr && record->success_count == 1;
  });
  EXPECT_TRUE(seen);
  EXPECT_TRUE(fs::exists(data_dir() / learned_routing::kRoutingWeightsFileName));
}

// Both servers stay alive to the end of the test, unlike in the test above. The first holds the
// file's lock, so the second is still built but has no file behind its store.
TEST_F(ConstructionTest, SecondLiveServerKeepsWeightsInMemory) {
  auto first = make_server();
  auto second = make_server();
  EXPECT_TRUE(first->router->with_routing_weights([](const auto& s) { return s.has_file(); }));
  EXPECT_FALSE(second->router->with_routing_weights([](const auto& s) { return s.has_file(); }));
  EXPECT_NE(first->router, second->router);
  EXPECT_NE(first->translations, second->translations);
}

TEST_F(ConstructionTest, PerceptronFileDecidesWeightsAndShadowLine) {
  const auto file = data_dir() / learned_routing::kPerceptronFileName;
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    PerceptronWeights expected;
    std::string log_line;
    std::string shadow;
  };
  PerceptronWeights zeros;
  zeros.weights.fill(0.0f);
  zeros.bias = 0.0f;
  const std::string wrong_size_warning = "perceptron weights file " + file.string() +
                                         " has 147 bytes, expected 148 — using neutral defaults";
  // The accepted size is 148 bytes, which is 37 floats of 4 bytes. The last case is one byte
  // short, so none of it is used and the neutral weights stay.
  const Case cases[] = {
      {"missing", std::nullopt, PerceptronWeights::neutral(), "", "neutral defaults"},
      {"zeros", std::string(148, '\0'), zeros,
       "perceptron: loaded 37 weights from " + file.string(), "trained weights"},
      {"short", std::string(147, '\0'), PerceptronWeights::neutral(), wrong_size_warning,
       "neutral defaults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote; removing a file that does not exist is not an error.
    fs::remove(file);
    if (c.bytes) test_env::write_file(file, *c.bytes);
    // Made anew for each case and before the server, so the line count below covers exactly one
    // construction.
    LogCapture logs{std::string(base::log_targets::kNeuralRouterPerceptron)};
    auto server = make_server();
    ASSERT_TRUE(server->router->perceptron() != nullptr);
    EXPECT_EQ(server->router->perceptron()->weights(), c.expected);
    EXPECT_EQ(server->router->perceptron()->mode(), learned_routing::LearningMode::Shadow);
    if (!c.log_line.empty()) {
      EXPECT_TRUE(
          logs.has(c.bytes && c.bytes->size() == 148 ? spdlog::level::info : spdlog::level::warn,
                   c.log_line));
    }
    EXPECT_TRUE(logs.has(spdlog::level::info, "perceptron: shadow mode active (" + c.shadow +
                                                  ", local-only inference)"));
    // The shadow line always comes; a file that is present adds one more, either loaded or wrong
    // size. So "missing" gives 1 line, "zeros" and "short" give 2.
    EXPECT_EQ(logs.lines().size(), c.log_line.empty() ? 1u : 2u);
  }
}

TEST_F(ConstructionTest, RelativeGraphsDirIsJoinedToCurrentDirectory) {
  test_env::CurrentDir cwd(root_.path());
  auto server = NeuralApiServer::create_from_settings("graphs", "fam", root_.path() / "api.sock");
  // Compared with current_path() and not root_, since the two can spell one directory differently
  // when the temporary path runs through a symlink.
  EXPECT_EQ(server->graphs_dir, fs::current_path() / "graphs");
  EXPECT_EQ(server->family_id, "fam");
  EXPECT_EQ(server->socket_path, root_.path() / "api.sock");
  EXPECT_FALSE(server->tcp_port.has_value());
  EXPECT_FALSE(server->tcp_only);
  EXPECT_FALSE(server->zrqn_optional);
  EXPECT_FALSE(server->bind_address.has_value());
  // With FERROX_SOCKET unset the path falls under HALVEX_SOCKET_DIR, and the file name carries no
  // family id, unlike the assigned "ferrox-fam.sock" in the last test.
  EXPECT_EQ(server->security_provider_socket, root_.path() / "run" / "ferrox.sock");
}

TEST_F(ConstructionTest, WithTcpOnlySetsPortAndWarnsEachCall) {
  auto server = make_server();
  // A copy taken before the server is moved through both calls, to show that they keep the same
  // router and do not build a new one.
  const auto router = server->router;
  LogCapture logs{std::string(base::log_targets::kNeuralApiServerServer)};
  server = NeuralApiServer::with_tcp_only(std::move(server), 9100);
  server = NeuralApiServer::with_tcp_only(std::move(server), 9100);
  EXPECT_EQ(server->tcp_port, 9100);
  EXPECT_TRUE(server->tcp_only);
  EXPECT_EQ(server->router, router);
  EXPECT_EQ(server->graphs_dir, fs::path("/graphs"));
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "DEPRECATED: with_tcp_only() is a legacy pattern. Use Dual bind mode — "
                       "transport resolved by atomic composition."),
            2u);
}

// Runs the server starts place "neural-api" at the server's own socket, and the lifecycle manager
// shares the paths they assign.
TEST_F(ConstructionTest, RunsTheServerStartsFindItsOwnSocket) {
  auto server = make_server();
  // Compares the shared object itself, not its contents: an assignment made through one holder has
  // to be visible to the other.
  EXPECT_EQ(server->socket_nucleation, server->lifecycle_handlers.lifecycle.socket_nucleation());
  const auto executor = neural_executor::NeuralExecutor::with_nucleation(
      {}, {{"FAMILY_ID", "fam"}}, server->socket_nucleation, false);
  EXPECT_EQ(executor.context.socket_path_for("neural-api").value(),
            (root_.path() / "api.sock").string());
  const std::string ferrox = executor.context.socket_path_for("ferrox").value();
  EXPECT_EQ(ferrox, (root_.path() / "run" / "ferrox-fam.sock").string());
  // Reads through the server's own object what the executor's lookup returned, which shows that
  // the run did not work on a private copy. The key joins name and family id: "ferrox" with "fam"
  // gives "ferrox-fam".
  server->socket_nucleation->read([&](const host::SocketNucleation& nucleation) {
    EXPECT_EQ(nucleation.assignments.at("ferrox-fam"), fs::path(ferrox));
  });
}

}  // namespace
}  // namespace halvex::neural_api_server
