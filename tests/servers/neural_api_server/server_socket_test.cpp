// The Neural API as a client meets it: lines written to a connection of a server built in the
// test, answers read back from the same socket. Requests, notifications, batches, bad JSON, a
// semantic name routed to a real provider process and a refusal by the method gate.

#include "servers/neural_api_server/connection/connection.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "servers/neural_api_server/connection_harness.hpp"
#include "support/env_scope.hpp"
#include "support/standin_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using test_harness::parsed;
using test_harness::PeerEnd;
using test_harness::ServerHarness;

class ServerSocket : public ::testing::Test {
 protected:
  // The gate mode is read when the server is built, so the environment comes first.
  void build(bool enforce_gate) {
    for (const char* name : {"FAMILY_ID", "HALVEX_FAMILY_ID", "XDG_RUNTIME_DIR", "FERROX_SOCKET",
                             "HALVEX_ZRQN_ENFORCE", "IPC_PROTOCOL", "HALVEX_STRICT_DISCOVERY"}) {
      env_.unset(name);
    }
    if (enforce_gate) {
      env_.set("HALVEX_AUTH_MODE", "enforce");
    } else {
      env_.unset("HALVEX_AUTH_MODE");
    }
    harness_.emplace();
    env_.set("HALVEX_SOCKET_DIR", harness_->dir().path().string());
    // What the test registers is all the router knows: no scan of the socket directories.
    harness_->server()->router->mark_lazy_rescan_done();
  }

  PeerEnd connect() {
    return harness_->start([](ServerHandle server, core::ipc::IpcStream stream) {
      return handle_connection(std::move(server), std::move(stream), false);
    });
  }

  // Lines are sent in one write: a plain connection is closed after a short silence.
  std::vector<boost::json::value> exchange(const std::string& lines, std::size_t replies) {
    auto client = connect();
    client.send(lines);
    std::vector<boost::json::value> out;
    for (std::size_t i = 0; i < replies; ++i) out.push_back(parsed(client.read_line()));
    client.finish_sending();
    EXPECT_TRUE(client.closed_without_data()) << "no reply beyond the expected ones";
    return out;
  }

  void register_provider(const std::string& capability, const std::string& vantle,
                         const std::string& socket) {
    auto router = harness_->server()->router;
    auto done = boost::asio::co_spawn(
        harness_->io(), router->register_unix_capability(capability, vantle, socket, "test"),
        boost::asio::use_future);
    done.get();
  }

  test_env::EnvScope env_;
  std::optional<ServerHarness> harness_;
};

TEST_F(ServerSocket, RequestsNotificationsBatchesAndBadJson) {
  build(false);
  const auto replies = exchange(
      // A request.
      R"({"jsonrpc":"2.0","method":"health.liveness","id":1})"
      "\n"
      // A notification: it runs (the escalation takes effect) and nothing is sent back.
      R"({"jsonrpc":"2.0","method":"zrqn.escalate"})"
      "\n"
      // A batch of a request, a notification and an unknown name: two replies, in order.
      R"([{"jsonrpc":"2.0","method":"auth.mode","id":"a"},)"
      R"({"jsonrpc":"2.0","method":"health.liveness"},)"
      R"({"jsonrpc":"2.0","method":"nonsense","id":{"k":[1]}}])"
      "\n"
      // Not JSON at all.
      "{\"jsonrpc\":\n",
      3);

  EXPECT_EQ(replies[0].at("id"), 1);
  EXPECT_EQ(replies[0].at("result").at("status"), "alive");
  EXPECT_EQ(replies[0].at("result").at("vantle"), "halvex");

  ASSERT_TRUE(replies[1].is_array());
  const auto& batch = replies[1].as_array();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].at("id"), "a");
  EXPECT_EQ(batch[0].at("result").at("mode"), "permissive");
  EXPECT_EQ(batch[1].at("id"), json::read(R"({"k":[1]})").value());
  EXPECT_EQ(batch[1].at("error"),
            json::read(R"({"code":-32601,"message":"Method not found: nonsense"})").value());

  EXPECT_EQ(
      replies[2],
      json::read(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})")
          .value());
  EXPECT_TRUE(harness_->server()->zrqn_escalated.load());
}

TEST_F(ServerSocket, RepliesAreWrittenWithTheirMembersInNameOrder) {
  build(false);
  auto client = connect();
  client.send(R"({"id":7,"method":"auth.mode","jsonrpc":"2.0"})"
              "\n");
  EXPECT_EQ(client.read_line(), R"({"id":7,"jsonrpc":"2.0","result":{"mode":"permissive"}})");
}

TEST_F(ServerSocket, SemanticNameIsRoutedToTheProviderThatRegisteredItsDomain) {
  build(false);
  const auto socket = (harness_->dir().path() / "corlath-test.sock").string();
  auto provider = test_support::start_standin(
      "corlath", socket, json::read(R"({"methods": {"put_blob": {"echo": true}}})").value());
  register_provider("storage", "corlath", socket);

  const auto replies = exchange(
      R"({"jsonrpc":"2.0","method":"storage.put_blob","params":{"name":"x","size":3},"id":9})"
      "\n"
      R"({"jsonrpc":"2.0","method":"storage.missing_op","id":10})"
      "\n",
      2);

  EXPECT_EQ(replies[0].at("id"), 9);
  ASSERT_TRUE(replies[0].as_object().contains("result")) << json::to_text(replies[0]);
  EXPECT_FALSE(replies[0].as_object().contains("_routing"));
  // The provider's own error answer reaches the client with its own code.
  EXPECT_EQ(replies[1].at("id"), 10);
  EXPECT_EQ(replies[1].at("error").at("code"), -32601);
}

TEST_F(ServerSocket, EnforcedGateRefusesProtectedNamesWithoutAToken) {
  build(true);
  const auto replies =
      exchange(R"({"jsonrpc":"2.0","method":"lifecycle.apoptosis","params":{"name":"x"},"id":1})"
               "\n"
               R"({"jsonrpc":"2.0","method":"health.liveness","id":2})"
               "\n",
               2);
  EXPECT_EQ(
      replies[0],
      json::read(
          R"({"error":{"code":-32001,"message":"Permission denied: method 'lifecycle.apoptosis' requires a capability token"},"id":1,"jsonrpc":"2.0"})")
          .value());
  EXPECT_EQ(replies[1].at("result").at("status"), "alive");
}

}  // namespace
}  // namespace halvex::neural_api_server
