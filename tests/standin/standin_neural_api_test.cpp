// The stand-in playing the Neural API for the provenance commands: scripted behaviours that change
// from call to call, and a request record that shows how each connection was opened.

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "standin/json_members.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

using namespace std::chrono_literals;
using boost::json::value;
using standin_json::member_at;
using standin_json::parse_or_fail;

TEST(StandinNeuralApiTest, SequenceAnswersOneStepPerCallAndRepeatsTheLast) {
  TempDir dir;
  const std::string socket = dir.file("neural-api.sock");
  const value script = parse_or_fail(R"({"methods": {
    "graph.status": {"sequence": [{"result": {"state": "running"}},
                                  {"result": {"state": "completed"}}]},
    "graph.execute": {"sequence": [{"error": {"code": -32000, "message": "busy"}},
                                   {"echo": true, "delay_ms": 5}]}
  }})");
  ChildProcess neural_api = start_standin("turvex", socket, script, {"--name", "neural-api"});

  struct Call {
    const char* method;
    const char* pointer;
    value expected;
  };
  // Each call on a connection of its own: steps count per method across connections, and one
  // method's calls do not advance another's.
  const Call calls[] = {
      {"graph.status", "/result/state", "running"},   {"graph.execute", "/error/message", "busy"},
      {"graph.status", "/result/state", "completed"}, {"graph.execute", "/result/graph_id", "g"},
      {"graph.status", "/result/state", "completed"}, {"graph.execute", "/result/graph_id", "g"},
  };
  for (const auto& call : calls) {
    LineClient client = LineClient::connect_unix(socket, /*connection_signal=*/true).value();
    auto params = parse_or_fail(R"({"graph_id": "g"})");
    const auto answer = client.call(call.method, params);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(member_at(*answer, call.pointer), call.expected)
        << call.method << " " << call.pointer << ": " << json::to_text(*answer);
  }
}

TEST(StandinNeuralApiTest, ScriptWithABadSequenceIsRefused) {
  TempDir dir;
  auto executable = built_executable("verovorIre/turvex");
  ASSERT_TRUE(executable) << executable.error().message;
  struct Case {
    const char* script;
    const char* named;  // in the refusal
  };
  const Case cases[] = {
      {R"({"methods": {"m": {"sequence": []}}})", "non-empty array"},
      {R"({"methods": {"m": {"sequence": {"result": 1}}}})", "non-empty array"},
      {R"({"methods": {"m": {"sequence": [{"result": 1}, {"rezult": 2}]}}})", "m[1]"},
      {R"({"methods": {"m": {"sequence": [{"sequence": [{"result": 1}]}]}}})",
       "cannot be a sequence"},
      {R"({"methods": {"m": {"sequence": [{"result": 1}], "result": 2}}})", "exactly one"},
  };
  for (const auto& c : cases) {
    const std::string script = dir.file("script.json");
    std::ofstream(script) << c.script;
    SpawnOptions options;
    options.env = {{"STANDIN_SCRIPT", std::nullopt}, {"STANDIN_DIR", std::nullopt}};
    auto run = ChildProcess::run_to_completion(
        {executable->string(), "server", "--socket", dir.file("s.sock"), "--script", script},
        options, 20s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->status.code, 2) << c.script;
    EXPECT_NE(run->err.find(c.named), std::string::npos) << c.script << "\n" << run->err;
  }
}

TEST(StandinNeuralApiTest, RecordNotesHowEachConnectionOpensAndWhereItCloses) {
  TempDir dir;
  const std::string socket = dir.file("neural-api.sock");
  const std::string record = dir.file("asked.jsonl");
  const value script = parse_or_fail(R"({"methods": {"drop": {"close": true}}})");
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
  };
  const Case cases[] = {
      {{"--record", record, "--record-connections"}, {}},
      {{"--record", record}, {{"STANDIN_RECORD_CONNECTIONS", "1"}}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(record);
    std::vector<std::string> args{"--name", "neural-api"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess neural_api = start_standin("turvex", socket, script, args, c.env);
    {
      LineClient plain = LineClient::connect_unix(socket).value();
      ASSERT_TRUE(plain.send_line(R"({"jsonrpc":"2.0","method":"ping","id":1})"));
      ASSERT_TRUE(plain.read_line().value().has_value());
      ASSERT_TRUE(plain.send_line(R"({"jsonrpc":"2.0","method":"ping","id":2})"));
      ASSERT_TRUE(plain.read_line().value().has_value());
    }
    ASSERT_EQ(standin_record(record, 4).size(), 4u);
    {
      // The stand-in closes this one itself, without an answer.
      LineClient signalled = LineClient::connect_unix(socket, /*connection_signal=*/true).value();
      ASSERT_TRUE(signalled.send_line(R"({"jsonrpc":"2.0","method":"drop","id":3})"));
      EXPECT_FALSE(signalled.read_line().value().has_value());
    }
    const std::vector<std::string> expected = {
        R"({"connection":"open","signal":false})",
        R"({"jsonrpc":"2.0","method":"ping","id":1})",
        R"({"jsonrpc":"2.0","method":"ping","id":2})",
        R"({"connection":"closed"})",
        R"({"connection":"open","signal":true})",
        R"({"jsonrpc":"2.0","method":"drop","id":3})",
        R"({"connection":"closed"})",
    };
    EXPECT_EQ(standin_record(record, expected.size()), expected);
  }
}

}  // namespace
}  // namespace halvex::test_support
