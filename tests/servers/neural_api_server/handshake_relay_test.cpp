#include "servers/neural_api_server/connection/handshake_relay.hpp"

#include "base/encoding.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "servers/neural_api_server/connection/connection.hpp"
#include "servers/neural_api_server/connection_harness.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using test_harness::kSignal;
using test_harness::logged;
using test_harness::request_line;
using test_harness::ServerHarness;
using test_harness::unix_task;
using namespace std::chrono_literals;

std::string rejection_text(std::string_view id) {
  return std::string(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":")") +
         std::string(kZrqnRequiredMessage) + R"("},"id":)" + std::string(id) + "}";
}

// A ClientHello with a well-formed ephemeral key (any 32 bytes are an X25519 public key).
std::string client_hello_line() {
  const std::vector<std::uint8_t> key(32, 9);
  return R"({"protocol":"zrqn","version":1,"client_ephemeral_pub":")" + base::base64_encode(key) +
         "\"}\n";
}

class HandshakeRelayTest : public ::testing::Test {
 protected:
  HandshakeRelayTest() {
    env_.set("FAMILY_ID", "fam");
    env_.unset("HALVEX_FAMILY_ID");
    env_.unset("HALVEX_SECURITY_SOCKET");
    env_.unset("SECURITY_PROVIDER_SOCKET");
    env_.unset("HALVEX_SECURITY_PROVIDER");
    env_.unset("XDG_RUNTIME_DIR");
    // An empty socket directory: no security vantle unless a test starts one.
    env_.set("HALVEX_SOCKET_DIR", harness_.dir().path().string());
  }
  test_env::EnvScope env_;
  test_logs::LogCapture logs_{std::string(base::log_targets::kNeuralApiServerConnection)};
  ServerHarness harness_;
};

TEST(EnforcedRejection, CarriesTheRequestsIdOrNull) {
  struct Case {
    std::string line;
    std::string id;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"x","id":7})"
       "\n",
       "7"},
      {R"({"jsonrpc":"2.0","method":"x","id":"a"})", "\"a\""},
      {"not json at all\n", "null"},
      {R"({"protocol":"zrqn","version":1})"
       "\n",
       "null"},
      {"[1,2]\n", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enforced_rejection_line(c.line), rejection_text(c.id) + "\n") << c.line;
  }
}

TEST_F(HandshakeRelayTest, RawJsonRpcUnderEnforcementGetsTheRefusalAndTheClose) {
  for (const auto& [line, id] : std::vector<std::pair<std::string, std::string>>{
           {request_line(7), "7"},
           // Upper-case protocol: not a handshake.
           {R"({"protocol":"ZRQN","version":1,"client_ephemeral_pub":"x"})"
            "\n",
            "null"},
       }) {
    auto client = harness_.start(unix_task(true));
    client.send(kSignal + line);
    EXPECT_EQ(client.read_line(), rejection_text(id));
    EXPECT_TRUE(client.closed_without_data());
    EXPECT_TRUE(harness_.outcome().has_value());
  }
  EXPECT_TRUE(logged(logs_.lines(),
                     "ZRQN enforced: rejecting unauthenticated connection (client sent raw "
                     "JSON-RPC)"));
}

TEST_F(HandshakeRelayTest, RawJsonRpcInWarnOnlyModeIsServed) {
  auto client = harness_.start(unix_task(false));
  client.send(kSignal + request_line(1) + request_line(2));
  EXPECT_EQ(json::read(*client.read_line())->at("id"), 1);
  EXPECT_EQ(json::read(*client.read_line())->at("id"), 2);
  client.finish_sending();
  EXPECT_TRUE(harness_.outcome().has_value());
  EXPECT_TRUE(
      logged(logs_.lines(), "ZRQN: client sent raw JSON-RPC without handshake (warn-only mode)"));
}

TEST_F(HandshakeRelayTest, ClientHelloWithoutSecurityVantleFollowsThePolicy) {
  {
    auto client = harness_.start(unix_task(true));
    client.send(kSignal + client_hello_line());
    EXPECT_TRUE(client.closed_without_data());
    EXPECT_TRUE(harness_.outcome().has_value());
    EXPECT_TRUE(logged(logs_.lines(),
                       "ZRQN enforced but security provider not found — rejecting connection"));
  }
  {
    auto client = harness_.start(unix_task(false));
    // Let in without an answer to the hello: the next request is served.
    client.send(kSignal + client_hello_line() + request_line(4));
    EXPECT_EQ(json::read(*client.read_line())->at("id"), 4);
    client.finish_sending();
    EXPECT_TRUE(harness_.outcome().has_value());
    EXPECT_TRUE(
        logged(logs_.lines(),
               "ZRQN: security provider not found, accepting connection without handshake"));
  }
}

TEST_F(HandshakeRelayTest, ClientThatLeavesDuringTheHandshakeIsDroppedQuietly) {
  auto client = harness_.start(unix_task(true));
  client.send(kSignal);
  client.finish_sending();
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_TRUE(harness_.outcome().has_value());
  EXPECT_TRUE(
      logged(logs_.lines(), "ZRQN handshake failed: client disconnected during ZRQN handshake"));
}

TEST_F(HandshakeRelayTest, WrongChallengeAnswerGetsTheHandshakeErrorLine) {
  const auto socket = harness_.dir().file("ferrox.sock");
  auto ferrox = test_support::start_standin("ferrox", socket);
  env_.set("HALVEX_SECURITY_SOCKET", socket);

  auto client = harness_.start(unix_task(false));
  client.send(kSignal + client_hello_line());
  const auto hello = json::read(*client.read_line());
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->at("version"), 1);
  for (const auto* member : {"server_ephemeral_pub", "challenge", "session_id"}) {
    EXPECT_TRUE(hello->at(member).is_string()) << member;
  }
  client.send(R"({"response":"AAAA","preferred_cipher":"chacha20-poly1305"})"
              "\n");
  EXPECT_EQ(client.read_line(), R"({"error":"handshake_failed","reason":"family_verification"})");
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_TRUE(harness_.outcome().has_value());
  EXPECT_TRUE(logged(logs_.lines(), "ZRQN handshake failed: ZRQN family verification failed"));
  EXPECT_EQ(harness_.server()->zrqn_sessions.read([](const auto& map) { return map.size(); }), 0u);
}

}  // namespace
}  // namespace halvex::neural_api_server
