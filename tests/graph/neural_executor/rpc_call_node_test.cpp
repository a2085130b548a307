// The RPC-call node against in-test line servers (the shapes a reply can take) and stand-in
// vantles (where the target, method and params come from, variables filled into strings only,
// secrets masked in the log, and the run's circuit breaker that stops calling a failing target).

#include "graph/neural_executor/rpc_call_node.hpp"

#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using spdlog::level::info;

// The methods of every request a stand-in recorded, in order.
std::vector<std::string> rpc_recorded_methods(const std::string& record) {
  // A file that does not exist yet gives an empty list, the same as one without requests. The
  // tests rely on this to compare the list with a count of calls, zero included.
  std::vector<std::string> methods;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    // Parsing, at and as_string all throw when a line is not a JSON object with a text method, so
    // a damaged record ends the test instead of passing as a shorter list.
    methods.emplace_back(bj::parse(line).at("method").as_string());
  }
  return methods;
}

// The config text must be a JSON object, since as_object throws on anything else. Without a second
// argument the node has no operation at all, which is different from an operation with empty
// params: the config is then the one place a target or method can come from.
neural_graph::GraphNode rpc_node(const char* config,
                                 std::optional<neural_graph::Operation> op = {}) {
  neural_graph::GraphNode node;
  node.id = "r";
  node.node_type = "rpc_call";
  node.config = bj::parse(config).as_object();
  node.operation = std::move(op);
  return node;
}

// Each test runs the node on the same io_context that its line servers use, so a server can answer
// while the node waits for its reply. Tests that need a record of what was sent start a separate
// process instead and read its file afterwards.
class RpcCallNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_secure_channel_settings();
    for (const auto* name : {"STANDIN_RECORD", "STANDIN_RECORD_DIR"}) env.unset(name);
    // The socket directory is set before a test makes a context or asks for a socket path, so the
    // server and the node agree on a path inside this test's own temporary directory.
    env.set("HALVEX_SOCKET_DIR", dir.path().string());
  }

  // Every call makes a new context and so a new run with closed breakers. NOTE holds quotes on
  // purpose: pasted into JSON text inside a string, it would close that string and add a member
  // named injected. TOKEN_VALUE has a name that marks its value as secret for the log.
  static ExecutionContext fresh_context() {
    return ExecutionContext::make(
        {{"FAMILY_ID", "f1"}, {"NOTE", R"(a", "injected": "1)"}, {"TOKEN_VALUE", "t0p"}});
  }

  base::Result<bj::value> run_node(const neural_graph::GraphNode& node,
                                   const ExecutionContext& context) {
    return test_support::run(io, execute_rpc_call_node(node, context));
  }

  // A line server on the target's socket that answers every request line with `reply`.
  void serve(const std::string& socket, std::string reply) {
    // The handler shares ownership of the reply text, so the bytes stay valid for every connection
    // after serve has returned. The write below takes a view of this string, not a copy.
    auto kept = std::make_shared<std::string>(std::move(reply));
    servers.push_back(test_support::StreamServer::unix_path(
        io, socket, [kept](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          std::string bytes;
          std::array<char, 4096> chunk{};
          // A request may arrive in pieces, so reading goes on until a newline is seen. A line of
          // 5000 bytes, for example, takes at least two reads into the 4096-byte chunk.
          while (bytes.find('\n') == std::string::npos) {
            auto got = co_await stream.read_some(asio::buffer(chunk));
            // A read error or a closed connection before the newline ends the handler without a
            // reply.
            if (!got || *got == 0) co_return;
            bytes.append(chunk.data(), *got);
          }
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(*kept)};
          co_await stream.write_all(buffers);
        }));
  }

  // Members are destroyed in reverse order: the child processes and servers go before the
  // io_context the servers were built on, and the temporary directory and environment scope go
  // after them. Keep servers below io when adding members.
  test_env::EnvScope env;
  test_support::TempDir dir;
  asio::io_context io;
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralExecutorNodeImpls)};
  std::vector<std::unique_ptr<test_support::StreamServer>> servers;
  std::vector<test_support::ChildProcess> children;
};

// All cases share one context, so each uses a target of its own. A failure then counts against
// that target alone, and no case can be refused because of the ones before it.
TEST_F(RpcCallNodeTest, ReplyShapesBecomeOutputsOrErrors) {
  struct Case {
    const char* target;
    const char* reply;
    std::optional<const char*> output;  // none: the node fails with `error`
    std::string error;
  };
  const ExecutionContext context = fresh_context();
  // Nothing says that a call answered with neither a result nor an error ran; a null result is a
  // result.
  const auto empty_from = [&](const char* target) {
    // The expected message names the socket path and not the target, so it is built from the same
    // context the node runs with.
    return "Empty JSON-RPC response from unix://" + context.socket_path_for(target).value();
  };
  // A success wraps the reply's result with the method, the target and a success flag. For an
  // error reply the text carries the reply's message but not its code: -32001 with "disk full"
  // gives "disk full", and -32001 alone gives "Unknown error".
  const Case cases[] = {
      {"v-result", R"({"jsonrpc":"2.0","result":{"pong":1},"id":1})",
       R"({"method":"m.x","result":{"pong":1},"success":true,"target":"v-result"})", ""},
      {"v-noresult", R"({"jsonrpc":"2.0","id":1})", std::nullopt, empty_from("v-noresult")},
      {"v-nullresult", R"({"jsonrpc":"2.0","result":null,"id":1})",
       R"({"method":"m.x","result":null,"success":true,"target":"v-nullresult"})", ""},
      {"v-error", R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"disk full"},"id":1})",
       std::nullopt, "RPC error from v-error: disk full"},
      {"v-codeonly", R"({"jsonrpc":"2.0","error":{"code":-32001},"id":1})", std::nullopt,
       "RPC error from v-codeonly: Unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The server must be listening before the node runs. The added newline ends the reply, because
    // both sides exchange one JSON text per line.
    serve(context.socket_path_for(c.target).value(), std::string(c.reply) + "\n");
    // The joined string is a temporary that lives until the end of this statement, which is long
    // enough because rpc_node parses the text before it returns.
    const auto node =
        rpc_node((std::string(R"({"method":"m.x","target":")") + c.target + "\"}").c_str());
    const auto out = run_node(node, context);
    if (c.output) {
      ASSERT_TRUE(out) << out.error().full();
      // JSON objects compare equal whatever the order of their members, so the expected text need
      // not follow the node's order.
      EXPECT_EQ(*out, bj::parse(*c.output));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().full(), c.error);
    }
  }

  // No server was started for this target, so nothing listens at the path. The top message names
  // both target and path; the cause below it depends on the system, so the test asks only that the
  // chain holds at least one more entry.
  const std::string missing = context.socket_path_for("ghost").value();
  const auto unreachable = run_node(rpc_node(R"({"method":"m.x","target":"ghost"})"), context);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "Failed to connect to ghost at " + missing);
  EXPECT_GE(unreachable.error().chain().size(), 2u);
}

TEST_F(RpcCallNodeTest, TargetMethodAndParamsComeFromConfigThenOperation) {
  const ExecutionContext probe = fresh_context();
  const std::string record = dir.file("vimble.jsonl");
  children.push_back(test_support::start_standin(
      "vimble", probe.socket_path_for("vimble").value(),
      bj::parse(R"({"methods":{"x.echo":{"echo":true}}})"), {"--record", record}));

  // The params text must be an object, as it also carries the method. The call's own params sit
  // one level deeper, under its "params" member, and may be an array there.
  const auto op = [](std::optional<std::string> target, const char* params) {
    return neural_graph::Operation{
        "rpc_call", std::move(target), bj::parse(params).as_object(), {}};
  };
  struct Case {
    const char* label;
    neural_graph::GraphNode node;
    std::optional<const char*> echoed;  // none: the node fails with `error` before any call
    const char* error;
  };
  // In the second case 42 and false are not text, so both are passed over: the target comes from
  // the operation and the method from operation.params. In the case with "${FAMILY_ID}_note" the
  // member name becomes "f1_note", while the number 5 stays a number.
  const Case cases[] = {
      {"all from config", rpc_node(R"({"target":"vimble","method":"x.echo","params":{"a":1}})"),
       R"({"a":1})", ""},
      {"config target not text: the operation's; method and params from operation.params",
       rpc_node(R"({"target":42,"method":false})",
                op("vimble", R"({"method":"x.echo","params":[1,"two"]})")),
       R"([1,"two"])", ""},
      {"no params anywhere: an empty object", rpc_node(R"({"target":"vimble","method":"x.echo"})"),
       R"({})", ""},
      {"a verdict on a token or an envelope is halvex's to give, never the graph's",
       rpc_node(R"({"target":"vimble","method":"x.echo",)"
                R"("params":{"a":1,"_token_verified":true,"_resource_envelope":{"mem":1}}})"),
       R"({"a":1})", ""},
      {"variables fill strings and names; a value with quotes stays one string",
       rpc_node(R"({"target":"vimble","method":"x.echo",)"
                R"("params":{"family":"${FAMILY_ID}","${FAMILY_ID}_note":"$NOTE","n":5}})"),
       R"({"family":"f1","f1_note":"a\", \"injected\": \"1","n":5})", ""},
      {"target without method or operation", rpc_node(R"({"target":"vimble"})"), std::nullopt,
       "rpc_call requires 'method' (in config or operation.params)"},
      {"neither: the target is missed first", rpc_node(R"({"params":{}})"), std::nullopt,
       "rpc_call requires 'target' (in config or operation)"},
      {"method only in the operation's params, no target anywhere",
       rpc_node("{}", op(std::nullopt, R"({"method":"x.echo"})")), std::nullopt,
       "rpc_call requires 'target' (in config or operation)"},
  };
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto out = run_node(c.node, fresh_context());
    if (c.echoed) {
      ++calls;
      ASSERT_TRUE(out) << out.error().full();
      // The echo method answers with the params it received, so this result shows what was really
      // sent, after variables were filled in and reserved members were dropped.
      EXPECT_EQ(out->at("result"), bj::parse(*c.echoed));
      EXPECT_EQ(out->at("target"), "vimble");
      EXPECT_EQ(out->at("method"), "x.echo");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
    }
    EXPECT_EQ(rpc_recorded_methods(record).size(), calls);
  }
}

TEST_F(RpcCallNodeTest, LoggedParamsAndResultsMaskSecretNamedMembers) {
  const ExecutionContext context = fresh_context();
  children.push_back(
      test_support::start_standin("vimble", context.socket_path_for("vimble").value(),
                                  bj::parse(R"({"methods":{"x.echo":{"echo":true}}})")));
  // The params cover the ways a member can be masked: a name in mixed case, one nested in an
  // array, one whose value is an object, and a harmless name that holds a secret variable's value.
  const auto out =
      run_node(rpc_node(R"({"target":"vimble","method":"x.echo","params":)"
                        R"({"api_key":"k1","nested":[{"Family_Seed":"s"}],"password":{"x":1},)"
                        R"("plain":"$TOKEN_VALUE","sessionToken":"${TOKEN_VALUE}"}})"),
               context);
  ASSERT_TRUE(out) << out.error().full();
  // The output is the vantle's answer as it came; only the log is masked.
  EXPECT_EQ(out->at("result"),
            bj::parse(R"({"api_key":"k1","nested":[{"Family_Seed":"s"}],"password":{"x":1},)"
                      R"("plain":"t0p","sessionToken":"t0p"})"));
  // What the node sends shows a value taken from a secret-named variable masked too; what the
  // vantle answers is masked by its member names alone.
  EXPECT_TRUE(logs.has(
      info, R"(   📞 RPC call to vimble: x.echo({"api_key":"***","nested":[{"Family_Seed":"***"}],)"
            R"("password":"***","plain":"***","sessionToken":"***"}))"));
  // The value of "plain" is shown here but hidden in the call line above, since an answer is
  // judged by member names and not by where a value came from. The object under "password" is
  // replaced as a whole.
  EXPECT_TRUE(logs.has(
      info,
      R"(   ✅ RPC call successful: x.echo → {"api_key":"***","nested":[{"Family_Seed":"***"}],)"
      R"("password":"***","plain":"t0p","sessionToken":"***"})"));
  // Looks for the raw value anywhere in the captured log, so a line other than the two checked
  // above may not show it either.
  EXPECT_FALSE(logs.contains("k1"));
}

TEST_F(RpcCallNodeTest, FiveFailuresOpenTheTargetsBreakerForTheRestOfTheRun) {
  const ExecutionContext context = fresh_context();
  const std::string record = dir.file("failing.jsonl");
  // One method fails and one works, so the test can show that the breaker belongs to the target
  // and not to the method that failed.
  children.push_back(test_support::start_standin(
      "vimble", context.socket_path_for("vimble").value(),
      bj::parse(R"({"methods":{"x.fail":{"error":{"code":-32000,"message":"nope"}},)"
                R"("compute.ping":{"result":"pong"}}})"),
      {"--record", record}));
  const auto failing = rpc_node(R"({"target":"vimble","method":"x.fail"})");
  for (int i = 0; i < 5; ++i) {
    const auto out = run_node(failing, context);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "RPC error from vimble: nope");
  }
  // Open now: neither a failing nor a working method reaches the vantle in this run.
  for (const char* config : {R"({"target":"vimble","method":"x.fail"})",
                             R"({"target":"vimble","method":"compute.ping"})"}) {
    const auto refused = run_node(rpc_node(config), context);
    ASSERT_FALSE(refused);
    const std::string message = refused.error().message();
    // Only the start and the end of the message are fixed here; what stands between them is left
    // open and printed when a check fails.
    EXPECT_TRUE(message.starts_with("Circuit open for ")) << message;
    EXPECT_TRUE(message.ends_with(" (5 failures, timeout: 30s)")) << message;
  }
  EXPECT_EQ(rpc_recorded_methods(record), std::vector<std::string>(5, "x.fail"));

  // Another run has breakers of its own.
  const auto next_run =
      run_node(rpc_node(R"({"target":"vimble","method":"compute.ping"})"), fresh_context());
  ASSERT_TRUE(next_run) << next_run.error().full();
  EXPECT_EQ(next_run->at("result"), "pong");
  EXPECT_TRUE(logs.has(info, "   ✅ RPC call successful: compute.ping → \"pong\""));
}

}  // namespace
}  // namespace halvex::neural_executor
