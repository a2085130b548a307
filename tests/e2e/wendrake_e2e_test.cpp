// `halvex wendrake` end to end: the real executable against nothing at all, and against a
// stand-in playing the Neural API that records every request and how each connection opened.

#include "e2e/run_halvex.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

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
namespace wendrake_e2e {

class WendrakeE2e : public ::testing::Test {
 protected:
  // Runs `halvex wendrake ...` with the runtime directory and the family sources the test's own,
  // the secure channel not enforced (no family in the environment), log lines plain.
  CompletedRun wendrake(std::vector<std::string> args, const EnvChanges& more_env = {}) {
    args.insert(args.begin(), "wendrake");
    EnvChanges env = {{"HALVEX_SOCKET_DIR", dir_.path().string()},
                      {"XDG_DATA_HOME", dir_.file("data")},
                      {"FAMILY_ID", std::nullopt},
                      {"HALVEX_FAMILY_ID", std::nullopt},
                      {"HALVEX_ZRQN_ENFORCE", std::nullopt},
                      {"HALVEX_INSECURE", std::nullopt},
                      {"HALVEX_STRICT_DISCOVERY", std::nullopt},
                      {"NO_COLOR", "1"},
                      {"RUST_LOG", std::nullopt},
                      {"SPDLOG_LEVEL", std::nullopt}};
    env.insert(env.end(), more_env.begin(), more_env.end());
    return run_halvex(std::move(args), env);
  }

  // A stand-in Neural API at `socket` answering "capability.call" and "graph.execute" as
  // `methods` scripts them, recording requests and connections.
  ChildProcess neural_api(const std::string& socket, const std::string& methods,
                          std::vector<std::string> args = {}) {
    const auto script = boost::json::parse(R"({"methods":)" + methods + "}");
    args.insert(args.end(), {"--name", "neural-api", "--record", record_, "--record-connections"});
    return start_standin("turvex", socket, script, args);
  }

  // The stand-in's record once it holds `count` lines.
  std::vector<std::string> record(std::size_t count) const {
    return standin_record(record_, count);
  }

  TempDir dir_;
  std::string record_ = dir_.file("requests.jsonl");
};

// The lines appear in `out` in this order.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t from = 0;
  for (const auto& line : lines) {
    const auto at = out.find(line, from);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << line << "\n" << out;
    from = at + line.size();
  }
}

std::string shown(const CompletedRun& run) {
  return "code " + std::to_string(run.status.code) + " signal " +
         std::to_string(run.status.signal) + "\n" + run.out + run.err;
}

TEST_F(WendrakeE2e, StatusWithNothingListeningReportsEveryVantleUnavailable) {
  const std::string socket = dir_.file("nothing.sock");
  // Strict discovery names no default providers; the same two vantles are probed.
  for (const EnvChanges& env : {EnvChanges{}, EnvChanges{{"HALVEX_STRICT_DISCOVERY", "1"}}}) {
    const auto run = wendrake({"status", "--socket", socket, "--family-id", "f1"}, env);
    EXPECT_EQ(run.status.code, 0) << shown(run);
    expect_in_order(
        run.out, {"Wendrake status\n", "  family: f1\n", "  socket: " + socket + "\n",
                  "  turvex: unavailable\n", "  zelphin: unavailable\n", "  quenmar: unavailable\n",
                  "  ferrox: unavailable\n", "  corlath: unavailable\n"});
  }
}

TEST_F(WendrakeE2e, StatusShowsEachProbesErrorAndNumbersTheProbesFromOne) {
  const std::string socket = dir_.file("neural-api-f1.sock");
  auto server =
      neural_api(socket, R"({"capability.call":{"error":{"code":-32601,"message":"x"}}})");
  // No socket given: the family's socket in the runtime directory.
  const auto run = wendrake({"status", "--family-id", "f1"});
  EXPECT_EQ(run.status.code, 0) << shown(run);
  std::vector<std::string> lines = {"  socket: " + socket + "\n"};
  const std::vector<std::string> vantles = {"turvex", "zelphin", "quenmar", "ferrox", "corlath"};
  for (const auto& vantle : vantles) {
    lines.push_back("  " + vantle + R"(: unhealthy ({"code":-32601,"message":"x"}))" + "\n");
  }
  expect_in_order(run.out, lines);

  // One connection per probe, each opened with the signal; ids 1 to 5 in a fresh process.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < vantles.size(); ++i) {
    expected.push_back(R"({"connection":"open","signal":true})");
    expected.push_back(R"({"jsonrpc":"2.0","method":"capability.call","params":{"capability":)"
                       R"("health","operation":"check","target":")" +
                       vantles[i] + R"("},"id":)" + std::to_string(i + 1) + "}");
    expected.push_back(R"({"connection":"closed"})");
  }
  EXPECT_EQ(record(expected.size()), expected);
}

TEST_F(WendrakeE2e, DryRunShowsTheGraphParamsAndConnectsToNothing) {
  // A Neural API listens where the run would go; it must not even see a connection.
  auto server = neural_api(dir_.file("neural-api-fx.sock"), "{}");
  const auto run =
      wendrake({"branch", "--session-id", "s", "--branch-name", "b", "--agent-did", "d", "-n"},
               {{"HALVEX_FAMILY_ID", "fx"}});
  EXPECT_EQ(run.status.code, 0) << shown(run);
  expect_in_order(run.out, {"Wendrake wendrake_branch\n", "  family: fx\n",
                            "  socket: " + dir_.file("neural-api-fx.sock") + "\n",
                            "  [dry run] Would execute wendrake_branch graph with:\n",
                            "    params = {\n"
                            "  \"AGENT_DID\": \"d\",\n"
                            "  \"BRANCH_NAME\": \"b\",\n"
                            "  \"FAMILY_ID\": \"fx\",\n"
                            "  \"SESSION_ID\": \"s\"\n"
                            "}"});
  // A connection of the run would be in the record before this one of the test's own.
  {
    auto client = LineClient::connect_unix(dir_.file("neural-api-fx.sock")).value();
    ASSERT_TRUE(client.call("ping"));
  }
  const std::vector<std::string> only_ours = {
      R"({"connection":"open","signal":false})",
      R"({"jsonrpc":"2.0","method":"ping","params":{},"id":1})",
      R"({"connection":"closed"})",
  };
  EXPECT_EQ(record(only_ours.size()), only_ours);
}

TEST_F(WendrakeE2e, CommitSendsOneSignalledGraphExecuteAndReportsTheAnswer) {
  struct Case {
    const char* behaviour;
    int code;
    std::vector<std::string> out;
    std::string err;
  };
  const Case cases[] = {
      {R"({"error":{"code":-32000,"message":"no such session"}})",
       1,
       {"Wendrake wendrake_commit failed\n",
        R"(  error: {"code":-32000,"message":"no such session"})"},
       R"(Error: Wendrake wendrake_commit failed: {"code":-32000,"message":"no such session"})"},
      {R"({"result":{"commit":"c1"}})",
       0,
       {"Wendrake wendrake_commit succeeded\n", "  result: {\n  \"commit\": \"c1\"\n}"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    std::filesystem::remove(record_);
    const std::string socket = dir_.file("na.sock");
    auto server = neural_api(socket, std::string(R"({"graph.execute":)") + c.behaviour + "}");
    const auto run = wendrake({"commit", "--session-id", "s", "--agent-did", "d", "--family-id",
                               "f1", "--socket", socket});
    EXPECT_EQ(run.status.code, c.code) << shown(run);
    expect_in_order(run.out, c.out);
    if (!c.err.empty()) {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << shown(run);
    }
    const std::vector<std::string> expected = {
        R"({"connection":"open","signal":true})",
        R"({"jsonrpc":"2.0","method":"graph.execute","params":{"graph_id":"wendrake_commit",)"
        R"("params":{"AGENT_DID":"d","FAMILY_ID":"f1","SESSION_ID":"s"}},"id":1})",
        R"({"connection":"closed"})",
    };
    EXPECT_EQ(record(expected.size()), expected);
  }
}

// With a family configured the secure channel is enforced, and a Neural API that then takes
// nothing but the zrqn handshake (after the connection signal) is reached all the same.
TEST_F(WendrakeE2e, CommitSpeaksTheSecureChannelWhenItIsEnforced) {
  const std::string ferrox_socket = dir_.file("ferrox-f1.sock");
  const std::string ferrox_record = dir_.file("ferrox.jsonl");
  auto ferrox = start_standin("ferrox", ferrox_socket, std::nullopt, {"--record", ferrox_record});
  const std::string socket = dir_.file("na.sock");
  auto server = neural_api(socket, R"({"graph.execute":{"result":{"commit":"c1"}}})", {"--zrqn"});
  const auto run = wendrake({"commit", "--session-id", "s", "--agent-did", "d", "--socket", socket},
                            {{"FAMILY_ID", "f1"}, {"HALVEX_SECURITY_SOCKET", ferrox_socket}});
  EXPECT_EQ(run.status.code, 0) << shown(run);
  expect_in_order(run.out, {"  family: f1\n", "Wendrake wendrake_commit succeeded\n"});
  std::vector<std::string> executed;
  for (const auto& line : record(3)) {
    if (line.find(R"("method":"graph.execute")") != std::string::npos) executed.push_back(line);
  }
  ASSERT_EQ(executed.size(), 1u);
  // The key agreement went through the security vantle: the request travelled secured.
  std::ifstream agreements(ferrox_record);
  std::size_t key_agreements = 0;
  for (std::string line; std::getline(agreements, line);) {
    if (line.find(R"("x25519_generate_ephemeral")") != std::string::npos) ++key_agreements;
  }
  EXPECT_EQ(key_agreements, 1u);
  EXPECT_NE(executed[0].find(R"("params":{"AGENT_DID":"d","FAMILY_ID":"f1","SESSION_ID":"s"})"),
            std::string::npos)
      << executed[0];
}

// Against halvex's own Neural API, with and without a tower (whose relay would answer any probe):
// the server answers each probe by checking the named vantle itself, so a running provenance
// vantle is healthy and a stopped one, like one never started, is not.
TEST_F(WendrakeE2e, StatusAgainstARealServerTellsARunningVantleFromAStoppedOne) {
  for (const bool tower : {false, true}) {
    SCOPED_TRACE(tower ? "with a tower" : "without a tower");
    const std::filesystem::path run = dir_.path() / (tower ? "tower" : "alone");
    std::filesystem::create_directories(run / "graphs");
    const auto socket_of = [&](const std::string& vantle) {
      return (run / (vantle + "-f1.sock")).string();
    };
    auto turvex = start_standin("turvex", socket_of("turvex"));
    std::optional<ChildProcess> ferrox;
    std::optional<ChildProcess> lyrion;
    if (tower) {
      ferrox.emplace(start_standin("ferrox", socket_of("ferrox")));
      lyrion.emplace(start_standin("lyrion", socket_of("lyrion")));
    }
    SpawnOptions options;
    options.working_directory = run;
    options.env = {{"HALVEX_SOCKET_DIR", run.string()},
                   {"XDG_RUNTIME_DIR", run.string()},
                   {"XDG_DATA_HOME", (run / "data").string()},
                   {"XDG_STATE_HOME", (run / "state").string()},
                   {"HOME", run.string()},
                   {"FAMILY_ID", std::nullopt},
                   {"HALVEX_FAMILY_ID", std::nullopt},
                   {"NO_COLOR", "1"},
                   {"SPDLOG_LEVEL", "warn"}};
    ChildProcess halvex =
        ChildProcess::spawn({built_executable("halvex").value().string(), "neural-api",
                             "--family-id", "f1", "--graphs-dir", (run / "graphs").string()},
                            std::move(options))
            .value();
    const std::string socket = socket_of("neural-api");
    ASSERT_TRUE(wait_for_unix_socket(socket, deadline_in(std::chrono::seconds(60))));
    // The server answers once its start-up is done.
    ASSERT_TRUE(
        LineClient::connect_unix(socket).value().call("health", {}, std::chrono::seconds(60)));
    const EnvChanges here = {{"HALVEX_SOCKET_DIR", run.string()}};

    const auto running = wendrake({"status", "--family-id", "f1"}, here);
    EXPECT_EQ(running.status.code, 0) << shown(running);
    expect_in_order(
        running.out,
        {"  turvex: healthy\n", "  zelphin: unhealthy (", "  quenmar: unhealthy (",
         tower ? "  ferrox: healthy\n" : "  ferrox: unhealthy (", "  corlath: unhealthy ("});
    EXPECT_EQ(running.out.find("not registered"), std::string::npos) << shown(running);
    // A target that would lead out of the socket directory is refused before any lookup.
    const auto outside =
        LineClient::connect_unix(socket)
            .value()
            .call("capability.call",
                  boost::json::parse(
                      R"({"capability":"health","operation":"check","target":"../turvex"})"))
            .value();
    EXPECT_NE(boost::json::serialize(outside).find("not a plain name"), std::string::npos)
        << boost::json::serialize(outside);

    turvex.send_signal(SIGTERM);
    ASSERT_TRUE(turvex.wait_for_exit(std::chrono::seconds(30)).has_value());
    const auto stopped = wendrake({"status", "--family-id", "f1"}, here);
    EXPECT_EQ(stopped.status.code, 0) << shown(stopped);
    expect_in_order(stopped.out, {"  turvex: unhealthy (", "  zelphin: unhealthy ("});

    halvex.send_signal(SIGTERM);
    ASSERT_TRUE(halvex.wait_for_exit(std::chrono::seconds(30)).has_value());
  }
}

}  // namespace wendrake_e2e
}  // namespace halvex::test_support
