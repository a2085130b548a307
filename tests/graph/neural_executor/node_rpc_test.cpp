// The node RPC against in-test line servers scripted per case (what goes on the wire, replies,
// refused replies, the channel decision) and against stand-in vantles that speak the zrqn secure
// channel (secure replies, error replies, the cleartext fallback and its limits).

#include "graph/neural_executor/node_rpc.hpp"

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
#include <boost/json/serialize.hpp>

#include <array>
#include <chrono>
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
using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::warn;

const std::string kNodeRpcTarget(base::log_targets::kNeuralExecutorNodeImpls);

types::JsonRpcRequest node_rpc_request(const char* method, std::optional<const char*> params,
                                       boost::json::value id) {
  types::JsonRpcRequest request;
  request.method = base::SharedText(std::string(method));
  if (params) request.params = boost::json::parse(*params);
  request.id = std::move(id);
  return request;
}

class NodeRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_secure_channel_settings();
    for (const auto* name : {"STANDIN_RECORD", "STANDIN_RECORD_DIR"}) env.unset(name);
  }

  // A line server on `socket` that keeps every byte it receives up to the first newline and then
  // writes `reply` (nothing when none: it waits for the caller to go).
  test_support::StreamServer& serve(const std::string& socket, std::optional<std::string> reply) {
    const auto& kept = replies.emplace_back(std::move(reply));
    servers.push_back(test_support::StreamServer::unix_path(
        io, socket,
        [this, &kept](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          std::string& bytes = received.emplace_back();
          std::array<char, 4096> chunk{};
          while (bytes.find('\n') == std::string::npos) {
            auto got = co_await stream.read_some(asio::buffer(chunk));
            if (!got || *got == 0) co_return;
            bytes.append(chunk.data(), *got);
          }
          if (!kept) {
            co_await stream.read_some(asio::buffer(chunk));  // until the caller closes
            co_return;
          }
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(*kept)};
          co_await stream.write_all(buffers);
        }));
    return *servers.back();
  }

  base::Result<boost::json::value> call(const std::string& socket, types::JsonRpcRequest request,
                                        std::chrono::nanoseconds limit = kNodeRpcTimeout) {
    return test_support::run(io,
                             call_node_rpc(socket, std::move(request), NodePeer::kVantle, limit));
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  asio::io_context io;
  std::list<std::optional<std::string>> replies;
  std::vector<std::unique_ptr<test_support::StreamServer>> servers;
  std::vector<std::string> received;
};

TEST_F(NodeRpcTest, PlainRepliesComeBackWholeErrorRepliesIncluded) {
  struct Case {
    const char* label;
    std::string reply;
    const char* expected;
  };
  const Case cases[] = {
      {"result; only the first line counts",
       "{\"jsonrpc\":\"2.0\",\"result\":{\"v\":1},\"id\":7}\n"
       "{\"jsonrpc\":\"2.0\",\"result\":2,\"id\":8}\n",
       R"({"jsonrpc":"2.0","result":{"v":1},"id":7})"},
      {"error reply as it is, data included",
       R"({"jsonrpc":"2.0","error":{"code":-32042,"message":"disk full","data":[1]},"id":7})"
       "\n",
       R"({"jsonrpc":"2.0","error":{"code":-32042,"message":"disk full","data":[1]},"id":7})"},
      {"an error without a string message as it came, for the caller to judge",
       R"({"jsonrpc":"2.0","error":{"code":-32042,"message":7},"id":7})"
       "\n",
       R"({"jsonrpc":"2.0","error":{"code":-32042,"message":7},"id":7})"},
      {"blanks and \\r trimmed, no line end, a null result kept as a result",
       "  {\"jsonrpc\":\"2.0\",\"result\":null,\"id\":null}\r",
       R"({"jsonrpc":"2.0","result":null,"id":null})"},
      {"neither a result nor an error", "{\"jsonrpc\":\"2.0\",\"id\":3}\n",
       R"({"jsonrpc":"2.0","id":3})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    received.clear();
    const std::string socket = dir.file("plain" + std::to_string(n++) + ".sock");
    serve(socket, c.reply);
    auto reply = call(socket, node_rpc_request("health.check", R"({"deep":true})", 7));
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ(*reply, boost::json::parse(c.expected));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], std::string("\xEC\x01", 2) +
                               R"({"jsonrpc":"2.0","method":"health.check","params":{"deep":true},)"
                               R"("id":7})"
                               "\n");
  }
}

TEST_F(NodeRpcTest, RequestWithoutParamsOrIdIsSentWithNullId) {
  const std::string socket = dir.file("bare.sock");
  serve(socket, "{\"jsonrpc\":\"2.0\",\"result\":true,\"id\":null}\n");
  types::JsonRpcRequest request;
  request.method = base::SharedText(std::string("lifecycle.stop"));
  auto reply = call(socket, request);
  ASSERT_TRUE(reply) << reply.error().full();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::string("\xEC\x01", 2) +
                             R"({"jsonrpc":"2.0","method":"lifecycle.stop","id":null})"
                             "\n");
}

TEST_F(NodeRpcTest, FailedPlainExchangesNameTheSocketAndTheStep) {
  const std::string dead = dir.file("dead.sock");
  test_support::make_dead_socket(dead);
  struct Case {
    const char* label;
    std::optional<std::string> reply;  // none: no server at all
    std::string socket_name;
    std::string step;  // the message below "JSON-RPC to {path}", or its start
  };
  const Case cases[] = {
      {"nobody listening (no file)", std::nullopt, "absent.sock", "Failed to connect to "},
      {"nobody listening (dead socket)", std::nullopt, "dead.sock", "Failed to connect to "},
      {"closed without a reply", std::string(), "closed.sock", "Failed to parse JSON-RPC response"},
      {"not JSON", std::string("hello\n"), "garbage.sock", "Failed to parse JSON-RPC response"},
      {"no id", std::string("{\"jsonrpc\":\"2.0\",\"result\":1}\n"), "noid.sock",
       "Failed to parse JSON-RPC response"},
      {"oversized reply", std::string(core::ipc::kMaxResponseLineBytes + 1, ' '), "huge.sock",
       "Failed to read JSON-RPC response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string socket = dir.file(c.socket_name);
    if (c.reply) serve(socket, *c.reply);
    auto reply = call(socket, node_rpc_request("m", std::nullopt, 1));
    ASSERT_FALSE(reply);
    const auto chain = reply.error().chain();
    ASSERT_GE(chain.size(), 2u) << reply.error().full();
    EXPECT_EQ(chain[0], "JSON-RPC to " + socket);
    EXPECT_EQ(chain[1].rfind(c.step, 0), 0u) << chain[1];
    if (c.step == "Failed to connect to ") {
      EXPECT_EQ(chain[1], "Failed to connect to unix://" + socket);
      EXPECT_EQ(chain.size(), 3u);  // the system error beneath
    }
  }
}

TEST_F(NodeRpcTest, SilentPeerRunsIntoTheLimit) {
  const std::string socket = dir.file("silent.sock");
  serve(socket, std::nullopt);
  auto reply = call(socket, node_rpc_request("m", std::nullopt, 1), 50ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().chain(),
            (std::vector<std::string>{"JSON-RPC to " + socket,
                                      "No response from unix://" + socket + " within 50ms"}));
}

TEST_F(NodeRpcTest, ChannelDecisionWithoutASecurityProvider) {
  const std::string empty_dir = dir.file("empty");
  std::filesystem::create_directory(empty_dir);
  env.set("HALVEX_SECURITY_SOCKET", dir.file("no-provider.sock"));
  env.set("HALVEX_SOCKET_DIR", empty_dir);
  const std::string reply = "{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":1}\n";
  struct Case {
    const char* label;
    const char* socket_name;
    std::optional<std::string> family;
    std::optional<std::string> enforce;
    bool refused;
    bool dev_mode_line;
  };
  const Case cases[] = {
      {"name without a dash is never secured", "ferrox.sock", "fam1", std::nullopt, false, false},
      {"no family: development mode", "ferrox-nat0.sock", std::nullopt, std::nullopt, false, true},
      {"family \"default\": development mode", "neural-api.sock", "default", std::nullopt, false,
       true},
      {"empty family: development mode", "corlath-x.sock", "", std::nullopt, false, true},
      {"family, enforced by default: refused", "corlath-fam1.sock", "fam1", std::nullopt, true,
       false},
      {"family, enforcement off (false)", "corlath-a.sock", "fam1", "false", false, false},
      {"family, enforcement off (0)", "corlath-b.sock", "fam1", "0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_env::EnvScope local;
    local.put("FAMILY_ID", c.family);
    local.put("HALVEX_ZRQN_ENFORCE", c.enforce);
    const std::string socket = dir.file(c.socket_name);
    auto& server = serve(socket, reply);

    test_logs::LogCapture logs(kNodeRpcTarget);
    auto answer = call(socket, node_rpc_request("m", std::nullopt, 1));
    if (c.refused) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().full(),
                "ZRQN enforced but security provider unavailable for " + socket);
      EXPECT_EQ(server.accepted(), 0u);
    } else {
      ASSERT_TRUE(answer) << answer.error().full();
      EXPECT_EQ(*answer, boost::json::parse(reply));
    }
    if (c.dev_mode_line) {
      EXPECT_TRUE(logs.has(debug, "   🔓 Dev mode — skipping ZRQN for " + socket));
      EXPECT_EQ(logs.lines().size(), 1u);
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

// How many requests for `method` a stand-in recorded (its record holds one compact JSON text per
// request, the handshake's own included).
std::size_t node_rpc_recorded(const std::string& path, const std::string& method) {
  std::size_t count = 0;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"method\":\"" + method + "\"") != std::string::npos) ++count;
  }
  return count;
}

TEST_F(NodeRpcTest, SecureRepliesAreFinalAndCleartextFollowsOnlyAnUnsentRequest) {
  env.set("FAMILY_ID", "fam1");
  const std::string security = dir.file("ferrox.sock");
  env.set("HALVEX_SECURITY_SOCKET", security);
  std::vector<test_support::ChildProcess> children;
  children.push_back(test_support::start_standin("ferrox", security));
  const std::string methods =
      R"("methods": {"ok": {"result": {"v": 1}}, "nothing": {"result": null},
                     "mute": {"empty": true},
                     "bad": {"error": {"code": -32000, "message": "boom"}}})";
  const std::string good = dir.file("good-fam1.sock");
  const std::string refusing = dir.file("refusing-fam1.sock");
  const std::string good_record = dir.file("good.jsonl");
  const std::string refusing_record = dir.file("refusing.jsonl");
  children.push_back(test_support::start_standin("corlath", good,
                                                 boost::json::parse("{" + methods + "}"),
                                                 {"--zrqn", "--record", good_record}));
  children.push_back(test_support::start_standin(
      "corlath", refusing,
      boost::json::parse("{" + methods + R"(, "zrqn": {"reject": "not_in_family"}})"),
      {"--zrqn", "--record", refusing_record}));

  struct Case {
    const char* label;
    const std::string& socket;
    const std::string& record;
    const char* method;
    std::optional<std::string> enforce;
    const char* reply;         // the reply object, or null when the call fails
    const char* error_prefix;  // the failure's outermost message
    bool falls_back;
  };
  const Case cases[] = {
      {"secure reply carries the request's id", good, good_record, "ok", std::nullopt,
       R"({"jsonrpc":"2.0","result":{"v":1},"id":"n-1"})", nullptr, false},
      {"secure null result is a result", good, good_record, "nothing", std::nullopt,
       R"({"jsonrpc":"2.0","result":null,"id":"n-1"})", nullptr, false},
      {"secure reply with neither member, for the caller to judge", good, good_record, "mute",
       std::nullopt, R"({"jsonrpc":"2.0","id":"n-1"})", nullptr, false},
      {"secure error reply is returned, not retried", good, good_record, "bad", "0",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"boom"},"id":"n-1"})", nullptr, false},
      {"refused handshake, not enforced: cleartext", refusing, refusing_record, "ok", "0",
       R"({"jsonrpc":"2.0","result":{"v":1},"id":"n-1"})", nullptr, true},
      {"refused handshake, enforced: no cleartext", refusing, refusing_record, "ok", std::nullopt,
       nullptr, "connection failed to unix://", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_env::EnvScope local;
    local.put("HALVEX_ZRQN_ENFORCE", c.enforce);
    const std::size_t recorded_before = node_rpc_recorded(c.record, c.method);

    test_logs::LogCapture logs(kNodeRpcTarget);
    auto answer = call(c.socket, node_rpc_request(c.method, R"({"a":1})", "n-1"));
    EXPECT_TRUE(logs.has(debug, "   🔒 Executor ZRQN: handshake for " + c.socket));
    EXPECT_EQ(logs.count(warn, "   ⚠️ Executor ZRQN failed for " + c.socket +
                                   ", falling back to raw: "),
              c.falls_back ? 1u : 0u);
    if (c.reply != nullptr) {
      ASSERT_TRUE(answer) << answer.error().full();
      EXPECT_EQ(*answer, boost::json::parse(c.reply));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message().rfind(c.error_prefix + c.socket, 0), 0u)
          << answer.error().full();
    }
    // A provider that answered acted once; one that refused the handshake under enforcement
    // never saw the request.
    const std::size_t acted = node_rpc_recorded(c.record, c.method) - recorded_before;
    EXPECT_EQ(acted, c.reply != nullptr ? 1u : 0u);
  }
}

}  // namespace
}  // namespace halvex::neural_executor
