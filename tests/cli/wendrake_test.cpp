// The wendrake command's pieces: the graph each action runs with its parameters, the status probes
// and their report lines, the report of a graph run, and the one Neural API call beneath them,
// against a socket that answers each connection with the bytes a case gives.

#include "cli/modes/wendrake.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
using spdlog::level::err;
using spdlog::level::info;

// Takes the value without checking for a parse error, so the text passed in must be valid JSON.
boost::json::value json_of(std::string_view text) { return json::read(text).value(); }

// Calls below must go out plain: no family configured, so the secure channel is not enforced.
void plain_neural_api_calls(test_env::EnvScope& env) { env.unset_secure_channel_settings(); }

TEST(WendrakeGraphRunOf, EachActionRunsItsGraphWithItsOptionsAsParams) {
  struct Case {
    WendrakeCommands action;
    const char* graph_id;
    // Compared as sorted text, so the order in which the graph run inserts its parameters does not
    // matter.
    const char* params;  // sorted compact JSON
    bool dry_run;
  };
  const std::filesystem::path socket = "/s/n.sock";
  // The checks after the loop pick cases[0] and cases[1] by index: the first must keep its socket
  // and family, the second must have neither.
  const Case cases[] = {
      {{WendrakeCommands::Commit{"s1", "did:a", socket, "f1", true}},
       "wendrake_commit",
       R"({"AGENT_DID":"did:a","SESSION_ID":"s1"})",
       true},
      // An empty value is passed on as it is.
      {{WendrakeCommands::Branch{"s1", "", "d", std::nullopt, std::nullopt, false}},
       "wendrake_branch",
       R"({"AGENT_DID":"d","BRANCH_NAME":"","SESSION_ID":"s1"})",
       false},
      {{WendrakeCommands::Merge{"src", "dst", "d", std::nullopt, std::nullopt, true}},
       "wendrake_merge",
       R"({"AGENT_DID":"d","SOURCE_SESSION":"src","TARGET_SESSION":"dst"})",
       true},
      // Diff has no dry run.
      {{WendrakeCommands::Diff{"A", "B", std::nullopt, std::nullopt}},
       "wendrake_diff",
       R"({"FROM_REF":"A","TO_REF":"B"})",
       false},
  };
  for (const auto& c : cases) {
    const auto run = wendrake_graph_run(c.action);
    // Stops the test on an empty result, since the lines below dereference it.
    ASSERT_TRUE(run) << c.graph_id;
    EXPECT_EQ(run->graph_id, c.graph_id);
    EXPECT_EQ(json::to_sorted_text(run->params), c.params) << c.graph_id;
    EXPECT_EQ(run->dry_run, c.dry_run) << c.graph_id;
  }
  // Socket and family travel unchanged, absent or not.
  const auto commit = wendrake_graph_run(cases[0].action);
  EXPECT_EQ(commit->socket, socket);
  EXPECT_EQ(commit->family_id, "f1");
  const auto branch = wendrake_graph_run(cases[1].action);
  EXPECT_FALSE(branch->socket);
  EXPECT_FALSE(branch->family_id);
  // Status has no graph to run, so the result is empty; run_wendrake answers that action by
  // probing the vantles one after the other.
  EXPECT_FALSE(wendrake_graph_run({WendrakeCommands::Status{}}));
}

TEST(WendrakeStatus, ProbesTheSameFiveVantlesUnderStrictDiscovery) {
  test_env::EnvScope env;
  // The vectors are compared element by element, so the order of the targets is fixed as well as
  // their names. The status run further down relies on that order to match replies to vantles.
  const std::vector<std::string> expected = {"turvex", "zelphin", "quenmar", "ferrox", "corlath"};
  env.unset("HALVEX_STRICT_DISCOVERY");
  EXPECT_EQ(wendrake_status_targets(), expected);
  env.set("HALVEX_STRICT_DISCOVERY", "");
  EXPECT_EQ(wendrake_status_targets(), expected);
}

TEST(WendrakeStatus, ProbeAsksTheHealthCheckOfItsTargetWithTheNextId) {
  // Reading the next id also uses it up, so the probe made right after must carry before + 1.
  // Drawing another id between these two lines would break the comparison.
  const auto before = types::next_request_id();
  const auto probe = wendrake_status_probe("zelphin");
  std::string text;
  probe.serialize(text);
  // The text is compared byte for byte, which also fixes the order of the members: jsonrpc,
  // method, params, id.
  EXPECT_EQ(text, R"({"jsonrpc":"2.0","method":"capability.call","params":{"capability":"health",)"
                  R"("operation":"check","target":"zelphin"},"id":)" +
                      std::to_string(before + 1) + "}");
}

TEST(WendrakeStatus, LineTellsHealthyUnhealthyOrUnavailable) {
  struct Case {
    const char* answer;  // nullptr: the call failed
    const char* line;
  };
  // The presence of a result member decides, not its value: null is healthy, and so is a result
  // with an error beside it. Without a result, the error is shown as compact JSON with sorted
  // keys, so code comes before message, and a string keeps its quotes and escapes. An answer with
  // neither member, or one that is no object, is unhealthy (unknown).
  const Case cases[] = {
      {nullptr, "  turvex: unavailable"},
      {R"({"result":null})", "  turvex: healthy"},
      {R"({"error":{"code":1,"message":"m"},"result":{}})", "  turvex: healthy"},
      {R"({"error":{"message":"Method not found","code":-32601}})",
       R"(  turvex: unhealthy ({"code":-32601,"message":"Method not found"}))"},
      {R"({"error":"down \"now\""})", R"(  turvex: unhealthy ("down \"now\""))"},
      {R"({"jsonrpc":"2.0","id":1})", "  turvex: unhealthy (unknown)"},
      {R"([{"result":1}])", "  turvex: unhealthy (unknown)"},
  };
  for (const auto& c : cases) {
    // Both branches are wrapped in a Result so that the conditional has one type. A null answer
    // becomes an error, which the status line must report as unavailable without showing its text.
    const base::Result<boost::json::value> answer =
        c.answer ? base::Result<boost::json::value>(json_of(c.answer))
                 : base::Result<boost::json::value>(base::ErrorChain::because("refused"));
    EXPECT_EQ(wendrake_status_line("turvex", answer), c.line) << (c.answer ? c.answer : "error");
  }
}

TEST(WendrakeGraphReportOf, ResultSucceedsErrorFailsAnythingElseIsUnexpected) {
  using Line = WendrakeReportLine;
  struct Case {
    const char* answer;
    std::vector<Line> lines;
    const char* failure;  // nullptr: success
  };
  // The flag in each line is false for a success and true for a failure. A failure text joins the
  // first line and the compact error, so a null error still gives "Wendrake g failed: null". An
  // answer with neither member gets a single line and the words "unexpected response". In the
  // pretty result only the first row carries the two-space indent; the rows after it start at
  // their own JSON depth.
  const Case cases[] = {
      {R"({"result":null})", {{false, "Wendrake g succeeded"}, {false, "  result: null"}}, nullptr},
      // Result wins over error; the result is shown pretty with its keys in order.
      {R"({"error":{"code":1,"message":"m"},"result":{"b":[1,{}],"a":"x"}})",
       {{false, "Wendrake g succeeded"},
        {false, "  result: {\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {}\n  ]\n}"}},
       nullptr},
      {R"({"error":{"message":"no such session","code":-32000}})",
       {{true, "Wendrake g failed"},
        {true, R"(  error: {"code":-32000,"message":"no such session"})"}},
       R"(Wendrake g failed: {"code":-32000,"message":"no such session"})"},
      {R"({"error":null})",
       {{true, "Wendrake g failed"}, {true, "  error: null"}},
       "Wendrake g failed: null"},
      {R"({"jsonrpc":"2.0","id":1})",
       {{true, "Wendrake g failed"}},
       "Wendrake g failed: unexpected response"},
      {R"("done")", {{true, "Wendrake g failed"}}, "Wendrake g failed: unexpected response"},
      {"[]", {{true, "Wendrake g failed"}}, "Wendrake g failed: unexpected response"},
  };
  for (const auto& c : cases) {
    const auto report = wendrake_graph_report("g", json_of(c.answer));
    EXPECT_EQ(report.lines, c.lines) << c.answer;
    if (c.failure) {
      // The failure text is what the caller gets as its error, separate from the lines meant for
      // the log, so both are checked.
      EXPECT_EQ(report.failure, c.failure) << c.answer;
    } else {
      EXPECT_FALSE(report.failure) << c.answer;
    }
  }
}

// A Neural API at a socket of the test's own: it records every byte each connection sends before
// the answer (read up to the first newline) and answers with the case's bytes, then closes.
struct RecordingServer {
  // The handler captures this, so the object must stay where it was built for as long as the
  // server may call it. Connection number n is answered with answers[n], so the replies must be
  // listed in the order in which the test connects.
  RecordingServer(asio::io_context& io, std::string path, std::vector<std::string> replies)
      : socket(std::move(path)), answers(std::move(replies)) {
    server = test_support::StreamServer::unix_path(
        io, socket,
        [this](core::ipc::IpcStream& stream, std::size_t number) -> asio::awaitable<void> {
          std::string got;
          std::array<char, 256> chunk{};
          // A request may arrive in several pieces of up to 256 bytes, so they are gathered until
          // a newline shows up. An error or the end of the stream ends the loop too, and whatever
          // came by then is still recorded.
          while (got.find('\n') == std::string::npos) {
            auto n = co_await stream.read_some(asio::buffer(chunk));
            if (!n || *n == 0) break;
            got.append(chunk.data(), *n);
          }
          // Recorded before the answer is written, so a test that has its answer can already find
          // the request here.
          received.push_back(got);
          // at() throws if the client connects more often than there are replies, rather than
          // reading past the end.
          const std::string& reply = answers.at(number);
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(reply)};
          co_await stream.write_all(buffers);
        });
  }
  std::string socket;
  std::vector<std::string> answers;
  std::vector<std::string> received;
  // Declared last and therefore destroyed first, while the strings its handler uses still exist.
  std::unique_ptr<test_support::StreamServer> server;
};

TEST(CallNeuralApi, SendsSignalAndOneLineAndReturnsTheFirstAnswerLineParsed) {
  test_env::EnvScope env;
  plain_neural_api_calls(env);
  struct Case {
    const char* what;
    std::string reply;
    const char* value;  // sorted compact JSON; nullptr: an error
    const char* error;  // the error's message
  };
  // A JSON-RPC error is returned as a value, since judging it is left to the callers. Blanks
  // before the JSON and a carriage return after it do no harm, and an answer need not be an
  // object. Bytes that are not UTF-8 fail as a read, while an empty answer and broken JSON fail as
  // a parse.
  const std::vector<Case> cases = {
      {"an error answer is a value",
       R"({"error":{"code":-1,"message":"x"},"id":1})"
       "\n",
       R"({"error":{"code":-1,"message":"x"},"id":1})", nullptr},
      {"only the first line", "{\"result\":1}\n{\"result\":2}\n", R"({"result":1})", nullptr},
      {"no newline before the end", "  {\"result\":1}\r", R"({"result":1})", nullptr},
      {"not an object", "42\n", "42", nullptr},
      {"closed without an answer", "", nullptr, "Failed to parse Neural API response"},
      {"not JSON", "{\"result\":\n", nullptr, "Failed to parse Neural API response"},
      {"not UTF-8", "{\"result\":\"\xFF\"}\n", nullptr, "Failed to read Neural API response"},
  };
  // Collected in case order, because the server picks its reply by connection number and each case
  // makes one call.
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);

  asio::io_context io;
  test_support::TempDir dir;
  RecordingServer server(io, dir.file("neural-api-f.sock"), replies);
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::json::object params;
    params["z"] = 1;
    params["a"] = "é";
    auto request = types::JsonRpcRequest::make("m.x", params);
    std::string text;
    request.serialize(text);
    // The expected bytes are taken before the request is moved into the call below. They are the
    // two signal bytes, the serialized request and one newline.
    sent.push_back(std::string("\xEC\x01") + text + "\n");
    auto outcome = test_support::run(io, call_neural_api(server.socket, std::move(request)));
    if (c.value) {
      ASSERT_TRUE(outcome) << outcome.error().full();
      EXPECT_EQ(json::to_sorted_text(*outcome), c.value);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error) << outcome.error().full();
      // The outer message says which step failed; at least one more entry must follow it to say
      // why.
      EXPECT_GE(outcome.error().chain().size(), 2u) << "the cause is kept beneath";
    }
  }
  // Each call its own connection, with exactly the signal, the request as written and a newline.
  EXPECT_EQ(server.received, sent);
}

TEST(CallNeuralApi, MissingSocketAndSilentServerEndTheCall) {
  test_env::EnvScope env;
  plain_neural_api_calls(env);
  asio::io_context io;
  test_support::TempDir dir;

  // Nothing ever creates this file, so connecting fails with ENOENT, which must still be readable
  // from the error.
  const std::string missing = dir.file("nobody.sock");
  auto refused = test_support::run(
      io, call_neural_api(missing, types::JsonRpcRequest::make("m", boost::json::object{})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to connect to Neural API at " + missing);
  EXPECT_EQ(refused.error().io_error().value(), ENOENT);

  const std::string silent = dir.file("silent.sock");
  // The server reads and drops everything without answering. Its loop ends once the client closes
  // the connection, when the read gives an error or zero bytes.
  auto server = test_support::StreamServer::unix_path(
      io, silent, [](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        std::array<char, 64> sink{};
        while (true) {
          auto got = co_await stream.read_some(asio::buffer(sink));
          if (!got || *got == 0) break;
        }
      });
  // The variant with a limit of its own keeps this wait at one second. The full error text is just
  // the timeout message, with no cause attached.
  auto waited = test_support::run(
      io, call_neural_api_within(silent, types::JsonRpcRequest::make("m", nullptr),
                                 std::chrono::seconds(1)));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().full(), "Timeout waiting for Neural API response");
}

TEST(RunWendrakeGraph, DryRunShowsTheParamsWithTheFamilyAndMakesNoRequest) {
  test_env::EnvScope env;
  plain_neural_api_calls(env);
  test_logs::LogCapture log{std::string(base::log_targets::kModesWendrake)};
  asio::io_context io;
  test_support::TempDir dir;
  // No server is started at this path, so a dry run that did try to connect would fail and be
  // caught by the check of the outcome.
  const std::string socket = dir.file("absent.sock");

  WendrakeGraphRun run;
  run.graph_id = "wendrake_branch";
  // The FAMILY_ID given here must give way to the family of the run: the logged params show f1,
  // not old.
  run.params = json_of(R"({"SESSION_ID":"s","FAMILY_ID":"old","AGENT_DID":"d"})");
  run.family_id = "f1";
  run.socket = socket;
  run.dry_run = true;
  // Draws one id before the run and one after it. They are neighbours only if the run drew none in
  // between.
  const auto before = types::next_request_id();
  auto outcome = test_support::run(io, run_wendrake_graph(std::move(run)));
  ASSERT_TRUE(outcome) << outcome.error().full();
  // The dry run drew no id.
  EXPECT_EQ(types::next_request_id(), before + 1);
  const std::vector<std::string> expected = {
      "Wendrake wendrake_branch",
      "  family: f1",
      "  socket: " + socket,
      "  [dry run] Would execute wendrake_branch graph with:",
      "    params = {\n  \"AGENT_DID\": \"d\",\n  \"FAMILY_ID\": \"f1\",\n  \"SESSION_ID\": "
      "\"s\"\n}",
  };
  EXPECT_EQ(log.messages(), expected);
  // The count at info level equals the number of expected lines, so none of them was logged at
  // another level.
  EXPECT_EQ(log.count(info, ""), expected.size());
}

TEST(RunWendrakeGraph, SendsGraphExecuteAndReportsTheAnswer) {
  test_env::EnvScope env;
  plain_neural_api_calls(env);
  asio::io_context io;
  test_support::TempDir dir;
  // Makes the test's directory the runtime directory. With no socket in the run, family f9 then
  // leads to neural-api-f9.sock in it, the path the server below listens on.
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  struct Case {
    const char* params;  // the graph params given
    const char* sent;    // the request's "params" as sent
    std::string reply;
    const char* failure;  // nullptr: success
  };
  // Object params gain the family and go out with sorted keys, so {} becomes {"FAMILY_ID":"f9"}.
  // An array or null has no place for it and is sent unchanged. The second and third cases also
  // show that a null result is a success while an error answer makes the run fail.
  const std::vector<Case> cases = {
      {R"({"TO_REF":"B","FROM_REF":"A"})",
       R"({"graph_id":"g","params":{"FAMILY_ID":"f9","FROM_REF":"A","TO_REF":"B"}})",
       "{\"result\":{\"ok\":true}}\n", nullptr},
      // Params that are no object get no family and go as they are.
      {"[1]", R"({"graph_id":"g","params":[1]})", "{\"result\":null}\n", nullptr},
      {"null", R"({"graph_id":"g","params":null})",
       "{\"error\":{\"message\":\"x\",\"code\":-32601}}\n",
       R"(Wendrake g failed: {"code":-32601,"message":"x"})"},
      {"{}", R"({"graph_id":"g","params":{"FAMILY_ID":"f9"}})", "{\"id\":1}\n",
       "Wendrake g failed: unexpected response"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  // No socket given: the family's socket in the runtime directory.
  RecordingServer server(io, dir.file("neural-api-f9.sock"), replies);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // A new capture for each case keeps the has() checks below from matching lines logged by an
    // earlier one.
    test_logs::LogCapture log{std::string(base::log_targets::kModesWendrake)};
    WendrakeGraphRun run;
    run.graph_id = "g";
    run.params = json_of(c.params);
    run.family_id = "f9";
    // The call to next_request_id uses up one id, so the request sent by the run carries the one
    // after it.
    const auto id = types::next_request_id() + 1;
    auto outcome = test_support::run(io, run_wendrake_graph(std::move(run)));
    const std::string expected_line = std::string("\xEC\x01") +
                                      R"({"jsonrpc":"2.0","method":"graph.execute","params":)" +
                                      c.sent + R"(,"id":)" + std::to_string(id) + "}\n";
    // Each run makes one connection, so the last entry recorded belongs to this case.
    EXPECT_EQ(server.received.back(), expected_line);
    EXPECT_TRUE(log.has(info, "  socket: " + server.socket));
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().full(), c.failure);
      EXPECT_TRUE(log.has(err, "Wendrake g failed"));
    } else {
      ASSERT_TRUE(outcome) << outcome.error().full();
      EXPECT_TRUE(log.has(info, "Wendrake g succeeded"));
    }
  }
}

TEST(RunWendrake, StatusProbesEachVantleInTurnWithConsecutiveIds) {
  test_env::EnvScope env;
  plain_neural_api_calls(env);
  test_logs::LogCapture log{std::string(base::log_targets::kModesWendrake)};
  asio::io_context io;
  test_support::TempDir dir;
  // The replies go to the vantles in probing order: turvex gets a result, zelphin a string error,
  // quenmar a connection closed without an answer, ferrox an array and corlath a null result.
  // Together they cover every kind of status line.
  RecordingServer server(
      io, dir.file("n.sock"),
      {"{\"result\":{}}\n", "{\"error\":\"x\"}\n", "", "[]\n", "{\"result\":null}\n"});
  auto outcome = test_support::run(
      io, run_wendrake({WendrakeCommands::Status{server.socket, std::string("fam")}}));
  // Status itself succeeds even though some probes came back unhealthy or unavailable; their state
  // shows only in the log.
  ASSERT_TRUE(outcome) << outcome.error().full();
  const std::vector<std::string> expected = {
      "Wendrake status",
      "  family: fam",
      "  socket: " + server.socket,
      "  turvex: healthy",
      R"(  zelphin: unhealthy ("x"))",
      "  quenmar: unavailable",
      "  ferrox: unhealthy (unknown)",
      "  corlath: healthy",
  };
  EXPECT_EQ(log.messages(), expected);
  // Guards the indexing in the loop below, and shows that the unanswered probe did not keep the
  // later ones from being sent.
  ASSERT_EQ(server.received.size(), 5u);
  std::optional<std::uint64_t> previous;
  const char* targets[] = {"turvex", "zelphin", "quenmar", "ferrox", "corlath"};
  for (std::size_t i = 0; i < 5; ++i) {
    // Skips the two signal bytes in front of the JSON.
    const auto request = json_of(std::string_view(server.received[i]).substr(2));
    EXPECT_EQ(request.at_pointer("/params/target"), targets[i]);
    const auto id = request.at("id").to_number<std::uint64_t>();
    // The first id depends on how many were drawn earlier in the process, so only the steps
    // between neighbours are checked.
    if (previous) {
      EXPECT_EQ(id, *previous + 1);
    }
    previous = id;
  }
}

}  // namespace
}  // namespace halvex::cli
