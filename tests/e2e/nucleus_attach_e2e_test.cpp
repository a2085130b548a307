// `halvex nucleus attach` end to end, against a stand-in playing a running VEZERAR's Neural API
// ("composition.health" and "graph.execute" scripted, every request recorded), and with nothing
// running at all.

#include "e2e/run_halvex.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr const char* kBusyMessage =
    "Cannot attach cell — VEZERAR is not responding. Start it with `halvex nucleus start` first.";

// A VEZERAR of the family "f" whose Neural API socket lies in the test's own socket directory,
// where the attach command looks for it.
class NucleusAttachE2e : public ::testing::Test {
 protected:
  NucleusAttachE2e() {
    std::ofstream(cell_) << "[graph]\nid = \"x\"\ndescription = \"a test cell\"\n"
                            "[graph.metadata]\ngate = \"gate-7\"\n";
  }

  ChildProcess start_vezerar(const std::string& health, const std::string& execute,
                             std::vector<std::string> args = {}) {
    const auto script = bj::parse(R"({"methods":{"composition.health":{"result":)" + health +
                                  R"(},"graph.execute":{"result":)" + execute + "}}}");
    args.insert(args.end(), {"--record", record_.string()});
    return start_standin("lyrion", socket_, script, args);
  }

  // Runs `halvex nucleus attach` on the cell graph with `extra` arguments; the family is given,
  // the socket found in the socket directory.
  CompletedRun attach(std::vector<std::string> extra = {}, const EnvChanges& more_env = {}) {
    std::vector<std::string> args = {"nucleus", "attach", cell_.string(), "--family-id", "f"};
    args.insert(args.end(), extra.begin(), extra.end());
    EnvChanges env = {{"HALVEX_SOCKET_DIR", dir_.path().string()},
                      {"NEURAL_API_SOCKET", std::nullopt},
                      {"FAMILY_ID", std::nullopt},
                      {"HALVEX_FAMILY_ID", std::nullopt},
                      {"HALVEX_ZRQN_ENFORCE", std::nullopt},
                      {"HALVEX_INSECURE", std::nullopt},
                      {"NO_COLOR", "1"},
                      {"RUST_LOG", std::nullopt},
                      {"SPDLOG_LEVEL", std::nullopt}};
    env.insert(env.end(), more_env.begin(), more_env.end());
    return run_halvex(args, env);
  }

  // The recorded requests of one method, in order.
  std::vector<bj::value> recorded(const std::string& method) const {
    std::vector<bj::value> found;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto request = bj::parse(line);
      if (request.as_object().at("method") == method.c_str()) found.push_back(request);
    }
    return found;
  }

  TempDir dir_;
  fs::path cell_ = dir_.path() / "cell.toml";
  std::string socket_ = dir_.file("neural-api-f.sock");
  fs::path record_ = dir_.path() / "requests.jsonl";
};

TEST_F(NucleusAttachE2e, DryRunChecksHealthAndSendsNothing) {
  auto vezerar = start_vezerar(R"({"status":"healthy"})", "{}");
  const auto run = attach({"-n"});
  EXPECT_TRUE(run.status.success())
      << "code " << run.status.code << " signal " << run.status.signal << "\n"
      << run.out << run.err;
  for (const char* line :
       {"Cell graph: ", "  ID:          x", "  Description: a test cell", "  Target gate: gate-7",
        "Neural API: ", "Family ID:  f", "  VEZERAR: HEALTHY",
        "[dry run] Would execute cell graph 'x' — not sending.",
        "To attach for real, run without --dry-run:"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("Neural API: " + socket_), std::string::npos) << run.out;
  EXPECT_EQ(recorded("composition.health").size(), 1u);
  EXPECT_TRUE(recorded("graph.execute").empty());
}

TEST_F(NucleusAttachE2e, AttachExecutesTheCellGraphByItsId) {
  // An unusual health status is shown and the attach goes on.
  auto vezerar = start_vezerar(R"({"status":"OK"})", R"({"result":{"b":1,"a":"x"}})");
  const auto run = attach();
  EXPECT_TRUE(run.status.success())
      << "code " << run.status.code << " signal " << run.status.signal << "\n"
      << run.out << run.err;
  EXPECT_NE(run.out.find("  VEZERAR status: OK (proceeding with caution)"), std::string::npos)
      << run.out;

  const auto health = recorded("composition.health");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(bj::serialize(health[0].as_object().at("params")), "{}");
  const auto executed = recorded("graph.execute");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(bj::serialize(executed[0].as_object().at("params")),
            R"({"graph_id":"x","params":{"FAMILY_ID":"f"}})");

  // The result's entries in name order, values as JSON.
  const auto a = run.out.find("  a: \"x\"");
  const auto b = run.out.find("  b: 1");
  ASSERT_NE(a, std::string::npos) << run.out;
  ASSERT_NE(b, std::string::npos) << run.out;
  EXPECT_LT(a, b);
  EXPECT_NE(run.out.find("--- Cell attached successfully ---"), std::string::npos);
  EXPECT_NE(run.out.find("  Gate:   gate-7"), std::string::npos);
}

// Replies of other shapes: an unreadable health status is shown as unknown and the attach goes
// on; an execution result without an "error" member is a success, with entry lines only for a
// "result" object.
TEST_F(NucleusAttachE2e, OtherReplyShapesStillAttach) {
  struct Case {
    const char* health;
    const char* execute;
    const char* status;
  };
  const Case cases[] = {
      {R"("fine")", "true", "unknown"},
      {R"({"status":"degraded"})", R"({"result":["a"]})", "degraded"},
      {"{}", R"({"result":"s"})", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.execute);
    auto vezerar = start_vezerar(c.health, c.execute);
    const auto run = attach();
    vezerar.send_signal(SIGTERM);
    vezerar.wait_for_exit(std::chrono::seconds(10));
    EXPECT_TRUE(run.status.success()) << run.out << run.err;
    EXPECT_NE(
        run.out.find(std::string("  VEZERAR status: ") + c.status + " (proceeding with caution)"),
        std::string::npos)
        << run.out;
    const auto family = run.out.find("  Family: f\n");
    const auto closing = run.out.find("The cell is now part of the VEZERAR composition.");
    ASSERT_NE(family, std::string::npos) << run.out;
    ASSERT_NE(closing, std::string::npos) << run.out;
    // The next line after the family is the closing one: no entry lines between them.
    const auto next_line = run.out.find('\n', family + 1) + 1;
    EXPECT_EQ(run.out.find('\n', next_line), run.out.find('\n', closing)) << run.out;
  }
}

// With a family configured the secure channel is enforced, and a Neural API that then takes
// nothing but the zrqn handshake (after the connection signal) is reached all the same.
TEST_F(NucleusAttachE2e, AttachSpeaksTheSecureChannelWhenItIsEnforced) {
  const std::string ferrox_socket = dir_.file("ferrox-f.sock");
  const fs::path ferrox_record = dir_.path() / "ferrox.jsonl";
  auto ferrox =
      start_standin("ferrox", ferrox_socket, std::nullopt, {"--record", ferrox_record.string()});
  auto vezerar = start_vezerar(R"({"status":"ok"})", R"({"result":{"started":2}})", {"--zrqn"});
  const auto run = attach({}, {{"FAMILY_ID", "f"}, {"HALVEX_SECURITY_SOCKET", ferrox_socket}});
  EXPECT_TRUE(run.status.success())
      << "code " << run.status.code << " signal " << run.status.signal << "\n"
      << run.out << run.err;
  EXPECT_NE(run.out.find("  VEZERAR: HEALTHY"), std::string::npos) << run.out;
  // Both calls made their key agreement through the security vantle.
  std::size_t key_agreements = 0;
  std::ifstream in(ferrox_record);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"x25519_generate_ephemeral\"") != std::string::npos) ++key_agreements;
  }
  EXPECT_EQ(key_agreements, 2u);
  EXPECT_NE(run.out.find("  started: 2"), std::string::npos) << run.out;
  const auto executed = recorded("graph.execute");
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(bj::serialize(executed[0].as_object().at("params")),
            R"({"graph_id":"x","params":{"FAMILY_ID":"f"}})");
}

TEST_F(NucleusAttachE2e, AnErrorInTheExecutionResultFailsTheAttach) {
  auto vezerar = start_vezerar(R"({"status":3})", R"({"error":null})");
  const auto run = attach();
  EXPECT_EQ(run.status.code, 1) << "code " << run.status.code << " signal " << run.status.signal
                                << "\n"
                                << run.out << run.err;
  EXPECT_NE(run.out.find("  VEZERAR status: unknown (proceeding with caution)"), std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("Cell graph 'x' execution failed: null"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("--- Cell attached successfully ---"), std::string::npos);
}

// halvex's own VEZERAR reports its health as the "healthy" flag of composition.health: nothing
// managed is unhealthy, an active vantle for the tower and the mesh makes it healthy.
TEST_F(NucleusAttachE2e, AgainstHalvexsOwnVezerarTheReportedHealthIsRead) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / "graphs");
  SpawnOptions options;
  options.capture_stdout = true;
  options.working_directory = elsewhere;
  options.env = {{"HALVEX_SOCKET_DIR", dir_.path().string()},
                 {"XDG_RUNTIME_DIR", elsewhere.string()},
                 {"XDG_DATA_HOME", (elsewhere / "data").string()},
                 {"XDG_STATE_HOME", (elsewhere / "state").string()},
                 {"HOME", elsewhere.string()},
                 {"FAMILY_ID", std::nullopt},
                 {"HALVEX_FAMILY_ID", std::nullopt},
                 {"NO_COLOR", "1"},
                 {"SPDLOG_LEVEL", "info"}};
  ChildProcess server =
      ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api", "--family-id",
                           "f", "--graphs-dir", (elsewhere / "graphs").string()},
                          std::move(options))
          .value();
  std::string seen;
  ASSERT_TRUE(
      read_stdout_until(server, "🔍 Starting lifecycle monitoring", seen, std::chrono::seconds(120)))
      << seen;
  ASSERT_TRUE(wait_for_unix_socket(socket_, deadline_in(std::chrono::seconds(60))));

  const auto unhealthy = attach({"-n"});
  EXPECT_TRUE(unhealthy.status.success()) << unhealthy.out << unhealthy.err;
  EXPECT_NE(unhealthy.out.find("  VEZERAR status: unhealthy (proceeding with caution)"),
            std::string::npos)
      << unhealthy.out;

  const std::string lyrion_socket = (elsewhere / "lyrion.sock").string();
  ChildProcess lyrion =
      start_standin("lyrion", lyrion_socket,
                    bj::parse(R"({"methods":{"mesh.status":{"result":{"peer_count":1}}}})"));
  {
    auto client = LineClient::connect_unix(socket_).value();
    const auto registered =
        client
            .call("lifecycle.register",
                  bj::object{{"name", "lyrion"},
                             {"socket_path", lyrion_socket},
                             {"deployment_node", bj::parse(R"({"id":"lyrion","capabilities":)"
                                                           R"(["crypto.encrypt",)"
                                                           R"("discovery.query"]})")}})
            .value();
    ASSERT_TRUE(registered.as_object().contains("result")) << bj::serialize(registered);
  }
  ASSERT_TRUE(
      read_stdout_until(server, "✅ lyrion transitioned to ACTIVE", seen, std::chrono::seconds(120)))
      << seen;

  const auto healthy = attach({"-n"});
  EXPECT_TRUE(healthy.status.success()) << healthy.out << healthy.err;
  EXPECT_NE(healthy.out.find("  VEZERAR: HEALTHY"), std::string::npos) << healthy.out;
  EXPECT_EQ(healthy.out.find("proceeding with caution"), std::string::npos) << healthy.out;
}

TEST_F(NucleusAttachE2e, NothingRunningFailsWithExitOne) {
  struct Case {
    const char* what;
    bool dead_socket;  // a socket file left behind that nobody listens on
    const char* message;
  };
  const Case cases[] = {
      {"socket left behind", true, kBusyMessage},
      {"no socket at all", false, "Neural API socket not found — is the VEZERAR running?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(socket_);
    if (c.dead_socket) make_dead_socket(socket_);
    const auto run = attach({"--dry-run"});
    EXPECT_EQ(run.status.code, 1) << "code " << run.status.code << " signal " << run.status.signal
                                  << "\n"
                                  << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Only a socket that is there is tried, and its refusal is told before the error.
    EXPECT_EQ(run.out.find("  VEZERAR health check failed: ") != std::string::npos, c.dead_socket)
        << run.out;
  }
}

}  // namespace
}  // namespace halvex::test_support
