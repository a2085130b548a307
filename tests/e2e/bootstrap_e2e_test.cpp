// The real `halvex neural-api` of a gate with no Roduv Ozuvuz running: it runs the bootstrap
// graph of its graphs directory through the graph executor, and a failed run is rolled back (the
// vantle its start node launched is asked to stop) while the server goes on serving.

#include "graph/neural_graph/bootstrap_graph.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

class BootstrapE2e : public ::testing::Test {
 protected:
  BootstrapE2e() {
    for (const char* sub : {"run", "graphs", "records"}) fs::create_directories(dir_.path() / sub);
  }
  // The tower a bootstrap starts outlives the server, as it should; the test stops the vantles
  // still answering on their sockets, so that none is left running once it is over.
  ~BootstrapE2e() override {
    server_.reset();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(run_dir(), error)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".sock" || name.starts_with("neural-api")) continue;
      if (auto vantle = LineClient::connect_unix(entry.path().string())) {
        (void)vantle->call("lifecycle.stop", bj::object{}, 5s);
      }
    }
  }

  // Starts the server over a bootstrap graph of `text`; stops it at the end of the test.
  void serve(std::string_view text) {
    std::ofstream(dir_.path() / "graphs" / "tower_atomic_bootstrap.toml") << text;
    SpawnOptions options;
    options.capture_stdout = true;
    options.env = {{"HALVEX_SOCKET_DIR", run_dir().string()},
                   {"XDG_RUNTIME_DIR", dir_.path().string()},
                   {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                   {"XDG_STATE_HOME", (dir_.path() / "state").string()},
                   {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                   {"HOME", dir_.path().string()},
                   {"NO_COLOR", "1"},
                   {"FAMILY_ID", std::nullopt},
                   {"HALVEX_FAMILY_ID", std::nullopt},
                   {"HALVEX_MODE", std::nullopt},
                   {"HALVEX_DUVIDAV_BIN_DIR", (build_dir().value() / "verovorIre").string()},
                   {"STANDIN_RECORD_DIR", (dir_.path() / "records").string()},
                   {"SPDLOG_LEVEL", "info"}};
    server_ = ChildProcess::spawn(
                  {built_executable("halvex").value().string(), "neural-api", "--family-id", "f1",
                   "--graphs-dir", (dir_.path() / "graphs").string()},
                  std::move(options))
                  .value();
  }

  // Reads the server's output until a line holds `text`.
  bool wait_for(std::string_view text) { return read_stdout_until(*server_, text, seen_, 120s); }

  // Waits for each line in turn.
  void expect_in_order(std::initializer_list<std::string> lines) {
    for (const auto& line : lines) ASSERT_TRUE(wait_for(line)) << line << "\n" << seen_;
  }

  fs::path run_dir() const { return dir_.path() / "run"; }
  std::string graphs_dir() const { return (dir_.path() / "graphs").string(); }

  std::string record_of(const std::string& vantle) const {
    std::ifstream in(dir_.path() / "records" / (vantle + ".jsonl"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir_;
  std::optional<ChildProcess> server_;
  std::string seen_;
};

TEST_F(BootstrapE2e, RunsTheBootstrapGraphAndMovesOn) {
  serve(R"([graph]
id = "tower_atomic_bootstrap"

[[nodes]]
id = "a"
[nodes.operation]
name = "log.info"
[nodes.operation.params]
message = "hi ${FAMILY_ID}"

[[nodes]]
id = "c"
capabilities = ["ai"]
[nodes.operation]
name = "register_only"
[nodes.operation.params]
vantle_name = "vimble"

[[nodes]]
id = "d"
[nodes.operation]
name = "filesystem.check_exists"
[nodes.operation.params]
path = ")" +
        graphs_dir() + R"("

[[nodes]]
id = "b"
depends_on = ["a"]
[nodes.operation]
name = "report.deployment_success"
)");
  expect_in_order(
      {"🧬 Creating graph executor with socket nucleation...", "   Execution plan: 2 phases",
       "📝 hi f1", "Registering 1 capabilities for 'vimble'",
       "📁 Filesystem check: " + graphs_dir() + " exists=true",
       "📊 Deployment Report: 3 completed, 0 failed", "✅ Bootstrap graph executed successfully",
       "   Phases: 2", "🔄 Transitioning to COORDINATED MODE..."});
}

// The graph halvex carries, written where genesis looks for it, runs to its end with the
// stand-ins and leaves the tower it started running.
TEST_F(BootstrapE2e, TheBuiltInGraphBootstrapsTheTowerAndLeavesItRunning) {
  serve(neural_graph::builtin_bootstrap_graph_toml());
  expect_in_order({"🏥 Health check: lyrion at " + (run_dir() / "lyrion-f1.sock").string(),
                   "✅ lyrion is healthy", "✅ Bootstrap graph executed successfully",
                   "🔄 Transitioning to COORDINATED MODE..."});
  EXPECT_EQ(seen_.find("Rollback"), std::string::npos) << seen_;
  for (const char* vantle : {"ferrox", "lyrion"}) {
    auto client =
        LineClient::connect_unix((run_dir() / (std::string(vantle) + "-f1.sock")).string());
    ASSERT_TRUE(client) << vantle;
    const auto health = client->call("health.check", bj::object{}, 30s);
    ASSERT_TRUE(health) << vantle;
    EXPECT_TRUE(health->as_object().contains("result")) << vantle;
    EXPECT_EQ(record_of(vantle).find("\"lifecycle.stop\""), std::string::npos) << record_of(vantle);
  }
}

TEST_F(BootstrapE2e, ACycleIsReportedAndTheServerServes) {
  serve(R"([graph]
id = "tower_atomic_bootstrap"
[[nodes]]
id = "a"
action = "info"
depends_on = ["b"]
[[nodes]]
id = "b"
action = "info"
depends_on = ["a"]
)");
  expect_in_order({"❌ Bootstrap sequence failed: Graph contains cycles or unreachable nodes"});
  const std::string socket = (run_dir() / "neural-api-f1.sock").string();
  ASSERT_TRUE(wait_for_unix_socket(socket, deadline_in(60s)));
  auto client = LineClient::connect_unix(socket);
  ASSERT_TRUE(client);
  const auto health = client->call("health", bj::object{}, 60s);
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->as_object().contains("result")) << seen_;
}

TEST_F(BootstrapE2e, AFailedRunStopsTheVantleItStarted) {
  serve(R"([graph]
id = "tower_atomic_bootstrap"

[[nodes]]
id = "s"
[nodes.vantle]
by_capability = "security"
[nodes.operation]
name = "start"
[nodes.operation.params]
mode = "server"

[[nodes]]
id = "v"
depends_on = ["s"]
dependencies = ["s"]
[nodes.operation]
name = "verification"
)");
  const std::string ferrox = (run_dir() / "ferrox-f1.sock").string();
  expect_in_order({"   • v: Node execution failed: v: SOCKET_DIR not set",
                   "🔄 Rolling back deployment...",
                   "Rollback: sending lifecycle.stop to " + ferrox + " for node s (vantle ferrox)",
                   "Rollback: lifecycle.stop completed for s", "🔄 Rollback pass complete",
                   "❌ Bootstrap graph failed", "   Error: Phase 2 failed: 1 nodes failed"});
  EXPECT_NE(record_of("ferrox").find("\"lifecycle.stop\""), std::string::npos)
      << record_of("ferrox");
}

// Path-valued settings of the bootstrap run read as Unix-socket endpoints, so they are listed
// among the gates a node could name.
TEST_F(BootstrapE2e, AliasesUnknownKindsAndUnregisteredGates) {
  serve(R"([graph]
id = "tower_atomic_bootstrap"

[[nodes]]
id = "i"
action = "info"
[nodes.config]
message = "from an alias"

[[nodes]]
id = "x"
node_type = "x"

[[nodes]]
id = "n"
action = "info"
gate = "far"
)");
  expect_in_order({"📝 from an alias", "Unknown node type: x, skipping",
                   "   • n: Node 'n' targets gate 'far' but it is not registered. Register it via "
                   "[graph.env] (e.g. far = \"tcp://host:port\") or use gate = \"local\" for "
                   "explicit local execution. Known gates: [\"HALVEX_DUVIDAV_BIN_DIR\", "
                   "\"HALVEX_SOCKET_DIR\", \"XDG_RUNTIME_DIR\"]",
                   "   Error: Phase 1 failed: 1 nodes failed"});
}

}  // namespace
}  // namespace halvex::test_support
