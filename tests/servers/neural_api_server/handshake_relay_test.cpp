#include "servers/neural_api_server/connection/handshake_relay.hpp"

#include "base/encoding.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "core/secure_channel/crypto.hpp"
#include "servers/neural_api_server/connection/connection.hpp"
#include "servers/neural_api_server/connection_harness.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <span>
#include <string>
#include <thread>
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

  // How many handshakes the log says timed out.
  long timed_out_handshakes() const {
    const auto lines = logs_.lines();
    return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
      return line.message == "ZRQN handshake failed: ZRQN handshake timed out";
    });
  }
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
      // White space JSON does not know around the line: it is no JSON text as it stands.
      {"\xc2\xa0{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"id\":7}\n", "null"},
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

// The first line, read to see whether it is a ClientHello, is not read again to be served: each
// line of the connection is read once, on the thread that serves it.
TEST_F(HandshakeRelayTest, RawJsonRpcInPlaceOfTheHandshakeIsReadOnce) {
  const auto bytes_read_by_server = [this] {
    std::promise<std::size_t> read;
    boost::asio::post(harness_.io(),
                      [&read] { read.set_value(json::bytes_read_on_this_thread()); });
    return read.get_future().get();
  };
  for (const bool enforced : {false, true}) {
    SCOPED_TRACE(enforced);
    const std::size_t before = bytes_read_by_server();
    auto client = harness_.start(unix_task(enforced));
    client.send(kSignal + request_line(1));
    ASSERT_TRUE(client.read_line());
    client.finish_sending();
    EXPECT_TRUE(harness_.outcome().has_value());
    EXPECT_EQ(bytes_read_by_server() - before, request_line(1).size() - 1);
  }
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

// Each answer the client owes has 5 s of its own from the server's last word: a slow client
// that takes 3 s before its ClientHello and 3 s before its ChallengeResponse is let in, while one
// silent for longer on either step is refused.
TEST_F(HandshakeRelayTest, EachAnswerTheClientOwesHasItsOwnLimit) {
  const std::string seed = "seed-of-fam";
  const auto socket = harness_.dir().file("ferrox.sock");
  auto ferrox =
      test_support::start_standin("ferrox", socket, std::nullopt, {}, {{"FAMILY_SEED", seed}});
  env_.set("HALVEX_SECURITY_SOCKET", socket);
  // The answer of a client that holds the family seed: the challenge's HMAC under it.
  const auto answer_to = [&](const boost::json::value& hello) {
    const auto challenge = base::base64_decode(hello.at("challenge").as_string());
    EXPECT_TRUE(challenge.has_value());
    const auto mac = core::secure_channel::hmac_sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()),
        challenge ? *challenge : base::Bytes{});
    return R"({"response":")" + base::base64_encode(mac) +
           R"(","preferred_cipher":"chacha20-poly1305"})"
           "\n";
  };

  {
    auto client = harness_.start(unix_task(true));
    client.send(kSignal);
    std::this_thread::sleep_for(3s);
    client.send(client_hello_line());
    const auto hello_line = client.read_line();
    ASSERT_TRUE(hello_line) << "closed before the ServerHello";
    const auto hello = json::read(*hello_line);
    ASSERT_TRUE(hello.has_value());
    std::this_thread::sleep_for(3s);
    client.send(answer_to(*hello));
    const auto complete_line = client.read_line();
    ASSERT_TRUE(complete_line) << "closed before the HandshakeComplete";
    const auto complete = json::read(*complete_line);
    ASSERT_TRUE(complete.has_value());
    EXPECT_EQ(complete->at("session_id"), hello->at("session_id"));
    client.finish_sending();
    EXPECT_TRUE(harness_.outcome().has_value());
    EXPECT_EQ(harness_.server()->zrqn_sessions.read([](const auto& map) { return map.size(); }),
              1u);
  }
  for (const bool after_hello : {false, true}) {
    auto client = harness_.start(unix_task(true));
    client.send(kSignal);
    if (after_hello) {
      client.send(client_hello_line());
      ASSERT_TRUE(client.read_line()) << "closed before the ServerHello";
    }
    // Nothing more is said: the server gives up on this step and closes.
    EXPECT_TRUE(client.closed_without_data(20s)) << after_hello;
    EXPECT_TRUE(harness_.outcome().has_value());
  }
  EXPECT_EQ(timed_out_handshakes(), 2);
}

// A step's limit is on the whole answer: a client that sends its ClientHello, or its
// ChallengeResponse, a byte at a time, each byte well within the step's limit of the one before,
// is refused once the step's limit has passed.
TEST_F(HandshakeRelayTest, AnAnswerTrickledPastItsStepIsRefused) {
  const auto socket = harness_.dir().file("ferrox.sock");
  auto ferrox = test_support::start_standin("ferrox", socket);
  env_.set("HALVEX_SECURITY_SOCKET", socket);
  for (const bool after_hello : {false, true}) {
    auto client = harness_.start(unix_task(true));
    client.send(kSignal);
    std::string answer = client_hello_line();
    answer.pop_back();
    if (after_hello) {
      client.send(client_hello_line());
      ASSERT_TRUE(client.read_line()) << "closed before the ServerHello";
      answer = R"({"response":"AAAA","preferred_cipher":"chacha20-poly1305"})";
    }
    // Never finished: blanks follow the answer's text, and no newline.
    answer.append(150 - answer.size(), ' ');
    bool refused = false;
    for (std::size_t sent = 0; sent < answer.size() && !refused; ++sent) {
      try {
        client.send(answer.substr(sent, 1));
      } catch (const std::runtime_error&) {
        refused = true;
      }
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(refused) << after_hello << ": an answer sent a byte every 200 ms was read for 30 s";
    EXPECT_TRUE(harness_.outcome().has_value());
  }
  EXPECT_EQ(timed_out_handshakes(), 2);
}

}  // namespace
}  // namespace halvex::neural_api_server
