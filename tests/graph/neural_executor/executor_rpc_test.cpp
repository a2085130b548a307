// The node handlers' executor RPC against in-test line servers (what goes on the wire, replies
// as they came, failures named after the socket) and against stand-in vantles that serve the
// zrqn secure channel (encrypted replies, a handshake without encryption, the cleartext fallback
// and enforcement).

#include "graph/neural_executor/executor_rpc.hpp"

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
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
using spdlog::level::debug;
using spdlog::level::warn;

const std::string kExecutorRpcTarget(base::log_targets::kExecutorNodeHandlers);

// The id is fixed at "r-1" so that the tests can spell out request lines and replies in full. The
// params are given as JSON text and parsed here; malformed text throws.
types::JsonRpcRequest executor_rpc_request(const char* method, const char* params) {
  types::JsonRpcRequest request;
  request.method = base::SharedText(std::string(method));
  request.params = boost::json::parse(params);
  request.id = "r-1";
  return request;
}

// Servers and client share one io_context, and a call drives both until the client's coroutine
// ends. Members are destroyed in reverse order, so the servers go before the io_context and the
// reply texts they refer to.
class ExecutorRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings inherited from the shell that starts the tests could switch enforcement or point to
    // a real provider, so each test begins without them and sets what it needs.
    env.unset_secure_channel_settings();
    for (const auto* name : {"STANDIN_RECORD", "STANDIN_RECORD_DIR"}) env.unset(name);
  }

  // A line server on `socket` that keeps what it receives up to the first newline, then writes
  // `reply` and closes.
  test_support::StreamServer& serve(const std::string& socket, std::string reply) {
    // The handler below keeps a reference to this element. A std::list never moves its elements,
    // so the reference stays good when later calls add more replies; a std::vector could
    // reallocate and leave it dangling.
    const auto& kept = replies.emplace_back(std::move(reply));
    servers.push_back(test_support::StreamServer::unix_path(
        io, socket,
        [this, &kept](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          std::string& bytes = received.emplace_back();
          std::array<char, 4096> chunk{};
          // One read may bring a part of the line, so chunks are gathered until a newline is among
          // them. A read error or the end of the stream ends the handler without a reply.
          while (bytes.find('\n') == std::string::npos) {
            auto got = co_await stream.read_some(asio::buffer(chunk));
            if (!got || *got == 0) co_return;
            bytes.append(chunk.data(), *got);
          }
          // An empty reply sends no bytes at all, so the client sees a connection that closes
          // without an answer.
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(kept)};
          co_await stream.write_all(buffers);
        }));
    return *servers.back();
  }

  // Runs the coroutine to its end on the fixture's io_context, which is also where the line
  // servers accept and answer. Failures come back in the Result for the test to inspect.
  base::Result<boost::json::value> call(const std::string& socket, types::JsonRpcRequest request) {
    return test_support::run(io, executor_rpc_call(socket, std::move(request), NodePeer::kVantle));
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  asio::io_context io;
  std::list<std::string> replies;
  std::vector<std::unique_ptr<test_support::StreamServer>> servers;
  std::vector<std::string> received;
};

// The call hands back the whole reply value, envelope included, and does not look into it: an
// error object or a bare array is a success. Failure is left for a reply that does not parse and
// for a connection that cannot be made.
TEST_F(ExecutorRpcTest, PlainRepliesComeBackAsSentAndFailuresNameTheSocket) {
  struct Case {
    const char* label;
    std::string reply;
    const char* expected;      // the reply value, or null when the call fails
    const char* error_prefix;  // the failure's outermost message, before the socket path
  };
  const Case cases[] = {
      {"only the first line counts",
       "{\"jsonrpc\":\"2.0\",\"result\":{\"v\":1},\"id\":\"r-1\"}\n{\"result\":2}\n",
       R"({"jsonrpc":"2.0","result":{"v":1},"id":"r-1"})", nullptr},
      {"an error reply is data, not a failure",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32000,\"message\":\"no\",\"data\":[1]},"
       "\"id\":\"r-1\"}\n",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"no","data":[1]},"id":"r-1"})",
       nullptr},
      {"any JSON value, unchecked, without a line end", "  [1,2]", "[1,2]", nullptr},
      {"closed without answering", "", nullptr, "Invalid JSON response from "},
      {"not JSON", "hello\n", nullptr, "Invalid JSON response from "},
  };
  // Servers from earlier cases stay in the fixture until the test ends, so each case listens on a
  // socket path of its own: plain0.sock, plain1.sock and so on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared so that the count and the first entry below belong to this case alone.
    received.clear();
    const std::string socket = dir.file("plain" + std::to_string(n++) + ".sock");
    serve(socket, c.reply);
    auto reply = call(socket, executor_rpc_request("health.check", R"({"deep":true})"));
    // No connection signal: the request line alone.
    ASSERT_EQ(received.size(), 1u);
    // Compared byte for byte, which pins the member order, the absence of spaces and the single
    // newline that ends the request.
    EXPECT_EQ(received[0],
              R"({"jsonrpc":"2.0","method":"health.check","params":{"deep":true},"id":"r-1"})"
              "\n");
    if (c.expected != nullptr) {
      ASSERT_TRUE(reply) << reply.error().full();
      EXPECT_EQ(*reply, boost::json::parse(c.expected));
    } else {
      ASSERT_FALSE(reply);
      // The path is known only at run time, so the table holds the text before it and the socket
      // is appended here.
      EXPECT_EQ(reply.error().message(), c.error_prefix + socket);
      EXPECT_GE(reply.error().chain().size(), 2u);  // the parser's error beneath
    }
  }

  // Nothing listens at this path and no file exists there, so the failure comes from connecting,
  // before a request could be written.
  const std::string absent = dir.file("absent.sock");
  auto refused = call(absent, executor_rpc_request("m", "{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to connect to " + absent);
  EXPECT_GE(refused.error().chain().size(), 2u);
}

// The provider's socket path is set, but nothing is ever started on it, so a handshake cannot be
// had. What happens then depends on the socket's name and on HALVEX_ZRQN_ENFORCE.
TEST_F(ExecutorRpcTest, EnforcementWithoutAProviderRefusesBeforeConnecting) {
  env.set("FAMILY_ID", "fam1");
  env.set("HALVEX_SECURITY_SOCKET", dir.file("no-provider.sock"));
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  const std::string reply = "{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":\"r-1\"}\n";
  struct Case {
    const char* label;
    const char* socket_name;
    std::optional<std::string> enforce;
    bool refused;
  };
  // The first case has a family-scoped name with the setting absent, which means enforced, and is
  // refused. The other two each drop one of these conditions and get the plain reply.
  const Case cases[] = {
      {"family-scoped, enforced by default", "corlath-fam1.sock", std::nullopt, true},
      {"family-scoped, enforcement off", "corlath-a.sock", "0", false},
      {"not family-scoped, enforced", "corlath.sock", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Scoped to one pass of the loop, so that the "0" of the second case does not reach the third.
    test_env::EnvScope local;
    local.put("HALVEX_ZRQN_ENFORCE", c.enforce);
    const std::string socket = dir.file(c.socket_name);
    // A server listens even where the call is refused. That gives the accepted count of 0 its
    // meaning: the client could have connected and did not.
    auto& server = serve(socket, reply);
    auto answer = call(socket, executor_rpc_request("m", "{}"));
    if (c.refused) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().full(),
                "ZRQN enforced but security provider unavailable for " + socket);
      EXPECT_EQ(server.accepted(), 0u);
    } else {
      ASSERT_TRUE(answer) << answer.error().full();
      EXPECT_EQ(*answer, boost::json::parse(reply));
    }
  }
}

// The requests for `method` a stand-in recorded (one compact JSON text a line; the handshake's
// own lines are not requests).
std::vector<boost::json::value> executor_rpc_recorded(const std::string& path,
                                                      const std::string& method) {
  std::vector<boost::json::value> found;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto request = boost::json::parse(line);
    if (request.as_object().at("method") == method.c_str()) found.push_back(request);
  }
  return found;
}

// Here the provider does run, and three vantles differ in how they answer the handshake: one
// agrees encryption, one agrees a null cipher, one rejects the caller. The record files show what
// reached each peer, which the reply alone could not tell.
TEST_F(ExecutorRpcTest, SecureChannelEncryptsAndCleartextFollowsOnlyAFailedHandshake) {
  env.set("FAMILY_ID", "fam1");
  const std::string security = dir.file("ferrox.sock");
  env.set("HALVEX_SECURITY_SOCKET", security);
  std::vector<test_support::ChildProcess> children;
  children.push_back(test_support::start_standin("ferrox", security));
  // A fragment without the outer braces. The lambda below adds them, and a zrqn fragment starts
  // with its own comma, so the joined text is valid JSON with or without one.
  const std::string methods =
      R"("methods": {"ok": {"echo": true},
                     "bad": {"error": {"code": -32000, "message": "boom"}}})";
  struct Vantle {
    std::string socket;
    std::string record;
  };
  auto vantle = [&](const std::string& name, const std::string& zrqn) {
    // The "-fam1" ending matches FAMILY_ID and makes the socket family-scoped, the kind of name
    // for which enforcement applies by default.
    Vantle v{dir.file(name + "-fam1.sock"), dir.file(name + ".jsonl")};
    children.push_back(test_support::start_standin("corlath", v.socket,
                                                   boost::json::parse("{" + methods + zrqn + "}"),
                                                   {"--zrqn", "--record", v.record}));
    return v;
  };
  const Vantle encrypting = vantle("encrypting", "");
  const Vantle null_cipher = vantle("nullcipher", R"(, "zrqn": {"cipher": "null"})");
  const Vantle refusing = vantle("refusing", R"(, "zrqn": {"reject": "not_in_family"})");

  struct Case {
    const char* label;
    const Vantle& target;
    const char* method;
    std::optional<std::string> enforce;
    const char* reply;  // the reply's "result" or "error", or null when the call fails
    bool falls_back;
  };
  const Case cases[] = {
      // Under enforcement a handshake that agreed encryption leaves no other way to the peer.
      {"encrypted result", encrypting, "ok", std::nullopt, R"({"result":{"n":1}})", false},
      {"encrypted error reply is data", encrypting, "bad", std::nullopt,
       R"({"error":{"code":-32000,"message":"boom"}})", false},
      {"handshake without encryption: plain on the same connection", null_cipher, "ok",
       std::nullopt, R"({"result":{"n":1}})", false},
      {"refused handshake, not enforced: cleartext", refusing, "ok", "0", R"({"result":{"n":1}})",
       true},
      {"refused handshake, enforced: nothing in the clear", refusing, "ok", std::nullopt, nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_env::EnvScope local;
    local.put("HALVEX_ZRQN_ENFORCE", c.enforce);
    // Record files grow across cases, so the count is taken as a difference. The refusing vantle
    // has one "ok" request from the cleartext case when the enforced case starts, and must still
    // have just one after it.
    const std::size_t before = executor_rpc_recorded(c.target.record, c.method).size();

    // A new capture for each case keeps the warning count below from including an earlier
    // fallback.
    test_logs::LogCapture logs(kExecutorRpcTarget);
    auto answer = call(c.target.socket, executor_rpc_request(c.method, R"({"n":1})"));
    // The handshake is attempted in all the cases, also with enforcement off: the setting decides
    // what follows a failure, not whether to try.
    EXPECT_TRUE(logs.has(debug, "Executor RPC: ZRQN handshake + Phase 3 for " + c.target.socket));
    // The warning marks the switch to cleartext, so the enforced refusal must fail without it.
    EXPECT_EQ(logs.count(warn, "Executor RPC: ZRQN handshake failed for " + c.target.socket +
                                   ", falling back to cleartext: "),
              c.falls_back ? 1u : 0u);
    const auto recorded = executor_rpc_recorded(c.target.record, c.method);
    if (c.reply != nullptr) {
      ASSERT_TRUE(answer) << answer.error().full();
      const auto& object = answer->as_object();
      const auto expected = boost::json::parse(c.reply).as_object();
      // Compares just the members named in the case, result or error; the id is checked on its
      // own.
      for (const auto& member : expected) EXPECT_EQ(object.at(member.key()), member.value());
      EXPECT_EQ(object.at("id"), "r-1");
      ASSERT_EQ(recorded.size(), before + 1);
      // The peer recorded the params in readable form, so they arrived intact whichever way they
      // travelled.
      EXPECT_EQ(recorded.back().at("params"), boost::json::parse(R"({"n":1})"));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(recorded.size(), before);
    }
  }
}

}  // namespace
}  // namespace halvex::neural_executor
