// The nucleus client commands (stop, status, deploy, undeploy) against a socket that answers each
// connection with the reply the case gives and writes down the request it got; and the spore
// manifest that deploy reads first.

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "cli/modes/nucleus/emit.hpp"
#include "cli/modes/nucleus/remote.hpp"
#include "cli/modes/nucleus/spore_manifest.hpp"
#include "core/ipc/connection.hpp"
#include "support/env_scope.hpp"
#include "support/full_backlog.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A wrong shape and an empty value are told apart. A missing table, a missing key or a wrong type
// gives "Invalid spore manifest" with the cause beneath it; an empty string gives a single message
// that names the field.
TEST(ValidateSporeManifest, RequiresTheTableAndThreeNonEmptyStrings) {
  struct Case {
    const char* what;
    const char* manifest;
    // The braces list mode, node_id and graph_id in that order.
    SporeDeploySpec deployment;  // when error is empty
    const char* error;           // the outermost message
    // nullptr asks for a chain of exactly one message. An empty string in a failing row asks for
    // two but leaves the second unchecked, as for the parser's own words on text that is not TOML.
    const char* cause;           // the message beneath it, when there is one
  };
  // Empty fields are looked for in the order mode, node_id, graph_id, and the first one found ends
  // the check: with mode and node_id both empty only mode is named. A mode of one blank passes, so
  // values are not trimmed.
  const Case cases[] = {
      {"extra keys ignored, a blank mode accepted",
       "name = 1\n[spore]\nmode = \" \"\nnode_id = \"n\"\ngraph_id = \"g\"\nx = [1]\n",
       {" ", "n", "g"},
       "",
       ""},
      {"inline table",
       "spore = { mode = \"m\", node_id = \"n\", graph_id = \"g\" }\n",
       {"m", "n", "g"},
       "",
       ""},
      {"empty mode first",
       "[spore]\nmode = \"\"\nnode_id = \"\"\ngraph_id = \"g\"\n",
       {},
       "Spore manifest missing mode",
       nullptr},
      {"empty node_id alone named",
       "[spore]\nmode = \"m\"\nnode_id = \"\"\ngraph_id = \"\"\n",
       {},
       "Spore manifest missing node_id",
       nullptr},
      {"empty graph_id",
       "[spore]\nmode = \"m\"\nnode_id = \"n\"\ngraph_id = \"\"\n",
       {},
       "Spore manifest missing graph_id",
       nullptr},
      {"no spore table",
       "[other]\nmode = \"m\"\n",
       {},
       "Invalid spore manifest",
       "missing field `spore`"},
      {"graph_id key missing",
       "[spore]\nmode = \"m\"\nnode_id = \"n\"\n",
       {},
       "Invalid spore manifest",
       "missing field `graph_id`"},
      {"numeric mode",
       "[spore]\nmode = 1\nnode_id = \"n\"\ngraph_id = \"g\"\n",
       {},
       "Invalid spore manifest",
       "invalid type: integer `1`, expected a string"},
      {"not TOML", "[spore\n", {}, "Invalid spore manifest", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto deployment = validate_spore_manifest(c.manifest);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(deployment) << deployment.error().full();
      EXPECT_EQ(*deployment, c.deployment);
      // A good manifest carries no error, so the checks on the error below must not be reached.
      continue;
    }
    ASSERT_FALSE(deployment);
    EXPECT_EQ(deployment.error().message(), c.error);
    if (c.cause == nullptr) {
      EXPECT_EQ(deployment.error().chain().size(), 1u) << deployment.error().full();
    } else {
      // Fatal, unlike the length check above, because the second entry of the chain is indexed
      // next.
      ASSERT_EQ(deployment.error().chain().size(), 2u) << deployment.error().full();
      if (*c.cause != '\0') {
        EXPECT_EQ(deployment.error().chain()[1], c.cause);
      }
    }
  }
}

// A Neural API that takes the connection and never answers, and one whose backlog has no room for
// it: status and emit each end at the commands' bound with an error that says so, and the next
// command is served.
TEST(NucleusClientBound, StatusAndEmitEndOnANeuralApiThatNeverAnswers) {
  test_env::EnvScope env;
  env.unset_secure_channel_settings();
  env.unset("NEURAL_API_SOCKET");
  // Shortens the limit on a call so that the test ends quickly. The figure comes back in the
  // status message expected below, "within 200ms".
  env.set("HALVEX_NEURAL_API_CALL_LIMIT_MS", "200");
  // Declared ahead of the servers that run on it, so it is destroyed after them.
  asio::io_context io;
  test_support::TempDir dir;
  const std::string silent = dir.file("neural-api-silent.sock");
  auto server = test_support::StreamServer::unix_path(
      io, silent, [](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        std::array<char, 64> sink{};
        // Requests are read and thrown away until an error or a read of zero bytes, the client's
        // end of stream. Keeping the connection open makes the client wait for a reply instead of
        // seeing a close.
        while (true) {
          auto got = co_await stream.read_some(asio::buffer(sink));
          if (!got || *got == 0) break;
        }
        // The connection stays open, unanswered, after the client's end of stream too.
        asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::hours(1));
        (void)co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      });
  const std::string full = dir.file("neural-api-full.sock");
  // Here the command is held up before it can send its request, so the limit has to cover
  // connecting as well as waiting for the reply.
  const test_support::FullBacklog no_room(full);

  for (const std::string& socket : {silent, full}) {
    std::ostringstream out;
    auto status = test_support::run(io, run_nucleus_status(fs::path(socket), "f1", &out));
    ASSERT_FALSE(status) << socket;
    EXPECT_EQ(status.error().full(), "No reply from the Neural API at " + socket + " within 200ms");
    // Nothing may reach the output stream when the command fails, not even part of a summary.
    EXPECT_EQ(out.str(), "");

    auto emit = test_support::run(
        io, run_nucleus_emit({"s1", dir.path() / "out", fs::path(socket), "f1", false}));
    ASSERT_FALSE(emit) << socket;
    // The emit message does not hold the socket path, unlike that of status, which is why the
    // assertions print the socket themselves.
    EXPECT_EQ(emit.error().full(), "Timeout waiting for Neural API response");
  }

  // The same io_context goes on to serve a third socket while the silent server may still be
  // holding its connections, so a timed-out command must not leave the loop stopped or blocked.
  const std::string answering = dir.file("neural-api-f1.sock");
  auto served = test_support::StreamServer::unix_path(
      io, answering, [](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        (void)co_await core::ipc::read_line(stream);
        // The reply is one JSON text on one line, and the newline marks its end, just as the
        // request is read with read_line.
        const std::string reply = R"({"jsonrpc":"2.0","result":{"count":0},"id":1})"
                                  "\n";
        // asio::buffer only points into the string, so reply has to live until write_all has
        // finished; both stay in the coroutine's frame across the co_await.
        const std::array<asio::const_buffer, 1> buffers{asio::buffer(reply)};
        co_await stream.write_all(buffers);
      });
  std::ostringstream out;
  auto status = test_support::run(io, run_nucleus_status(fs::path(answering), "f1", &out));
  ASSERT_TRUE(status) << status.error().full();
}

// A running VEZERAR's Neural API, played by a socket in the test's directory, with the secure
// channel not enforced and no family configured.
class NucleusClient : public ::testing::Test {
 protected:
  // The server is listening before a test body runs. For each connection the handler takes one
  // line, records it and answers with what reply_ holds at that moment, so a test sets reply_
  // before it runs a command.
  NucleusClient() {
    env_.unset_secure_channel_settings();
    env_.unset("NEURAL_API_SOCKET");
    server_ = test_support::StreamServer::unix_path(
        io_, socket_, [this](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          auto line = co_await core::ipc::read_line(stream);
          // A failed read is recorded as a null value, which keeps one entry per connection. Text
          // that is not JSON makes parse throw.
          requests_.push_back(line ? boost::json::parse(*line) : boost::json::value());
          // A copy for this connection, so the buffer below does not depend on reply_ staying
          // unchanged while the write is under way.
          const std::string reply = reply_ + "\n";
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(reply)};
          co_await stream.write_all(buffers);
        });
    // The temporary stream is closed at the end of this statement, so the manifest is written out
    // before a test passes its path to deploy.
    std::ofstream(spore_) << "[spore]\nmode = \"tower\"\nnode_id = \"n1\"\ngraph_id = \"g1\"\n";
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // The command runs on the io_context the server uses, so the one loop drives both the request
    // and its answer.
    return test_support::run(io_, std::move(task));
  }

  // Runs `command` ("stop", "status", "deploy" or "undeploy") against the socket; what status
  // printed goes to `printed`.
  base::Result<void> command(const std::string& name, std::string* printed = nullptr) {
    // Both values outlive the command's coroutine, because run returns only when the task has its
    // result.
    const std::optional<fs::path> socket = fs::path(socket_);
    const std::optional<std::string> family = "f1";
    if (name == "stop") return run(run_nucleus_stop(socket, family));
    if (name == "deploy") return run(run_nucleus_deploy(spore_, socket, family));
    if (name == "undeploy") return run(run_nucleus_undeploy("lyrion", socket, family));
    // A name that matched none of the three above ends up here, so status is the default and not
    // checked by name.
    std::ostringstream out;
    auto result = run(run_nucleus_status(socket, family, &out));
    // Filled in on failure too, which lets a test check that nothing was printed then.
    if (printed != nullptr) *printed = out.str();
    return result;
  }

  // The order of these fields matters. socket_ and spore_ are initialised from dir_, and server_
  // stands last so that it is destroyed first, while the io_context, the reply and the request
  // list that it uses still exist.
  test_env::EnvScope env_;
  asio::io_context io_;
  test_support::TempDir dir_;
  std::string socket_ = dir_.file("neural-api-f1.sock");
  fs::path spore_ = dir_.path() / "s.toml";
  std::string reply_;
  // Entries are in the order the connections were served, so with commands run one after another
  // the index is the number of the command.
  std::vector<boost::json::value> requests_;
  std::unique_ptr<test_support::StreamServer> server_;
};

// What decides is whether a result member is present, not what it holds: null and {} both count as
// success. A reply without one, or one that is no object, is unexpected, and an error member wins
// even beside a result.
TEST_F(NucleusClient, JudgesEachReplyByItsResultMember) {
  constexpr const char* kOk = "";
  struct Case {
    const char* reply;
    const char* stop;  // "" for success, else the error message
    const char* deploy;
    const char* undeploy;
    const char* status;  // the printed line on success, else the error message
  };
  const char* const kStatusMissing = "lifecycle.status response missing result";
  const char* const kEmptySummary =
      "NucleusStatusSummary { count: 0, healthy: 0, vantle_names: [] }";
  // A count that is not a non-negative integer gives way to the number of names found: -1 with one
  // named vantle prints 1. A healthy of 1.0 or "2" prints 0. Entries without a string name are
  // dropped, so three entries of which one is named "a" give count 1.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":null})", kOk, kOk, kOk, kEmptySummary},
      {R"({"result":{"vantles":[{"name":"a"},{"x":1},{"name":2}]}})", kOk, kOk, kOk,
       R"(NucleusStatusSummary { count: 1, healthy: 0, vantle_names: ["a"] })"},
      {R"({"result":{"count":-1,"healthy":1.0,"vantles":[{"name":"q\"b"}]}})", kOk, kOk, kOk,
       R"(NucleusStatusSummary { count: 1, healthy: 0, vantle_names: ["q\"b"] })"},
      {R"({"result":{"count":3,"healthy":"2"}})", kOk, kOk, kOk,
       "NucleusStatusSummary { count: 3, healthy: 0, vantle_names: [] }"},
      {R"({"jsonrpc":"2.0","id":1})", "VEZERAR stop failed: unexpected response",
       "VEZERAR deploy failed: unexpected response", "VEZERAR undeploy failed: unexpected response",
       kStatusMissing},
      {"[1,2]", "VEZERAR stop failed: unexpected response",
       "VEZERAR deploy failed: unexpected response", "VEZERAR undeploy failed: unexpected response",
       kStatusMissing},
      {"42", "VEZERAR stop failed: unexpected response",
       "VEZERAR deploy failed: unexpected response", "VEZERAR undeploy failed: unexpected response",
       kStatusMissing},
      {R"({"result":1,"error":{"code":1}})", R"(JSON-RPC error: {"code":1})",
       R"(JSON-RPC error: {"code":1})", R"(JSON-RPC error: {"code":1})",
       R"(JSON-RPC error: {"code":1})"},
  };
  for (const auto& c : cases) {
    reply_ = c.reply;
    // These three share one check, since success brings them nothing to compare; status is run
    // apart because its printed line counts as well.
    for (const auto& [name, expected] : {std::pair<std::string, const char*>{"stop", c.stop},
                                         {"deploy", c.deploy},
                                         {"undeploy", c.undeploy}}) {
      const auto result = command(name);
      if (std::string(expected).empty()) {
        EXPECT_TRUE(result) << name << " " << c.reply << ": " << result.error().full();
      } else {
        // Fatal, because the next line reads the error, which a successful result does not have.
        ASSERT_FALSE(result) << name << " " << c.reply;
        EXPECT_EQ(result.error().message(), expected) << name << " " << c.reply;
      }
    }
    std::string printed;
    const auto status = command("status", &printed);
    // The expected text itself says which outcome is meant: one that starts with the record's name
    // is a printed line, and anything else is an error message.
    if (std::string(c.status).starts_with("NucleusStatusSummary")) {
      EXPECT_TRUE(status) << c.reply << ": " << status.error().full();
      // The command ends its summary with a newline, which the table leaves out.
      EXPECT_EQ(printed, std::string(c.status) + "\n") << c.reply;
    } else {
      ASSERT_FALSE(status) << c.reply;
      EXPECT_EQ(status.error().message(), c.status) << c.reply;
      EXPECT_EQ(printed, "") << c.reply;
    }
  }
}

TEST_F(NucleusClient, SendsOneRequestAndLogsWhatItDoes) {
  // Only this log target is captured, so lines from other parts cannot upset the exact comparison
  // at the end.
  test_logs::LogCapture capture{std::string(base::log_targets::kModesNucleusRemote)};
  reply_ = R"({"result":{}})";
  ASSERT_TRUE(command("deploy"));
  ASSERT_TRUE(command("undeploy"));
  ASSERT_TRUE(command("stop"));
  // Called directly because the fixture's helper always undeploys "lyrion".
  ASSERT_TRUE(run(run_nucleus_undeploy("", fs::path(socket_), "f1")))
      << "an empty name is sent as it is";

  ASSERT_EQ(requests_.size(), 4u);
  // Gives the method and the params with their keys sorted, so the comparison does not hang on the
  // order in which the client added them. A missing method or params makes at() throw.
  const auto sent = [&](std::size_t index) {
    const auto& request = requests_[index].as_object();
    return std::string(request.at("method").as_string()) + " " +
           json::to_sorted_text(request.at("params"));
  };
  // graph_id stands at the top of the params, while mode and node_id from the manifest travel in
  // the inner params together with the family id.
  EXPECT_EQ(
      sent(0),
      R"(graph.execute {"graph_id":"g1","params":{"family_id":"f1","mode":"tower","node_id":"n1"}})");
  // Undeploy and stop write the family to the log but do not send it: the request carries the name
  // alone, or nothing.
  EXPECT_EQ(sent(1), R"(lifecycle.apoptosis {"name":"lyrion"})");
  EXPECT_EQ(sent(2), "lifecycle.shutdown_all {}");
  EXPECT_EQ(sent(3), R"(lifecycle.apoptosis {"name":""})");

  const std::vector<std::string> expected = {"VEZERAR deploy",
                                             "  spore: " + spore_.string(),
                                             "  graph: g1",
                                             "  mode: tower",
                                             "  family: f1",
                                             "  socket: " + socket_,
                                             "VEZERAR deploy succeeded",
                                             "VEZERAR undeploy",
                                             "  vantle: lyrion",
                                             "  family: f1",
                                             "  socket: " + socket_,
                                             "VEZERAR undeploy initiated for lyrion",
                                             "VEZERAR stop (remote lifecycle)",
                                             "  family: f1",
                                             "  socket: " + socket_,
                                             "VEZERAR stop initiated"};
  auto messages = capture.messages();
  // Cuts off what the fourth command, the one with the empty name, logged. The min keeps resize
  // from padding a short log with empty strings, so missing lines show up as a shorter list.
  messages.resize(std::min(messages.size(), expected.size()));
  EXPECT_EQ(messages, expected);
}

TEST_F(NucleusClient, RefusesBadInputBeforeLookingForTheServer) {
  test_logs::LogCapture capture{std::string(base::log_targets::kModesNucleusRemote)};
  // A directory exists but cannot be read as a file, so it gets past the "not found" check and
  // fails at the read, with the cause beneath.
  fs::create_directories(dir_.path() / "dir");
  std::ofstream(dir_.path() / "bad.toml") << "[spore]\nmode = \"\"\nnode_id = \"n\"\n"
                                             "graph_id = \"g\"\n";
  // A lone 0xE9 byte is not valid UTF-8, so this file is refused as unreadable before its TOML is
  // looked at.
  std::ofstream(dir_.path() / "latin1.toml") << "[spore]\nmode = \"\xE9\"\n";
  struct Case {
    fs::path spore;
    std::string error;
    // 1 when the message stands alone, 2 when the reason lies beneath it.
    std::size_t depth;  // the length of the error's chain
  };
  const Case cases[] = {
      {dir_.path() / "missing.toml", "Spore file not found: " + dir_.file("missing.toml"), 1},
      {dir_.path() / "dir", "Cannot read spore file: " + dir_.file("dir"), 2},
      {dir_.path() / "latin1.toml", "Cannot read spore file: " + dir_.file("latin1.toml"), 2},
      {dir_.path() / "bad.toml", "Spore manifest missing mode", 1},
  };
  for (const auto& c : cases) {
    const auto result = run(run_nucleus_deploy(c.spore, fs::path(socket_), "f1"));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(result.error().chain().size(), c.depth) << result.error().full();
  }
  // No name at all is refused here, whereas an empty name is passed on to the server.
  const auto unnamed = run(run_nucleus_undeploy(std::nullopt, fs::path(socket_), "f1"));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "Vantle name required for undeploy");
  // The server is up and would have taken a connection, so a count of zero together with an empty
  // log shows that the input is checked before anything is announced or sent.
  EXPECT_EQ(server_->accepted(), 0u);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{});
}

TEST_F(NucleusClient, NobodyListeningIsNamedAfterTheLogLines) {
  test_logs::LogCapture capture{std::string(base::log_targets::kModesNucleusRemote)};
  const fs::path nowhere = dir_.path() / "nowhere.sock";
  // No family is given, so the command has to settle one itself before it logs.
  const auto result = run(run_nucleus_stop(nowhere, std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Neural API socket not found at " + nowhere.string());
  const auto messages = capture.messages();
  // The line between the two compared is the family line. Its id is not fixed by this test, so
  // only its presence is counted. The log comes before the socket is found missing, which tells
  // the reader what was tried.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "VEZERAR stop (remote lifecycle)");
  EXPECT_EQ(messages[2], "  socket: " + nowhere.string());
}

}  // namespace
}  // namespace halvex::cli
