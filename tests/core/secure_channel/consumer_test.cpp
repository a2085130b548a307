/*
 * Runs the client side of the ZRQN handshake over a connected socket pair, with a scripted peer at
 * the other end. Each handshake test sets a seed in the environment, picks a peer script and calls
 * run, which drives both ends on one io_context and returns what the client ended with and what
 * the peer saw. The peer's log shows how far the client got, while the client's outcome shows
 * whether the stream it was handed back is still usable. Two further tests cover only the choice
 * of the seed variable and its deprecation warning.
 */
#include "core/secure_channel/internal/consumer.hpp"

#include "core/secure_channel/zrqn_test_peers.hpp"
#include "support/env_scope.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;
using zrqn_test::Bytes;

// A failed handshake sets error and leaves answer empty. A failure after the handshake leaves
// error unset and puts a text starting with "failed: " into answer, so tests that expect success
// have to check both.
struct ConsumerOutcome {
  std::optional<ZrqnError> error;
  std::string answer;  // the result of one plain call on the handed-back stream
};

// What plays the other end of the connection.
using PeerScript = std::function<asio::awaitable<zrqn_test::ConsumerPeerLog>(ipc::IpcStream&)>;

// Starts with the three seed variables unset, so a test sees only the seed it sets itself.
class ConsumerHandshake : public ::testing::Test {
 protected:
  ConsumerHandshake() {
    for (const auto* name : {"FAMILY_SEED", "HALVEX_FAMILY_SEED", "FERROX_FAMILY_SEED"}) {
      env_.unset(name);
    }
  }

  // The handshake on our end, then one plain call on the stream it hands back, while `peer`
  // plays the other end.
  // With `listen_first`, the stream is only read from after the handshake, for a line the peer
  // sent on its own.
  std::tuple<ConsumerOutcome, zrqn_test::ConsumerPeerLog> run(PeerScript peer,
                                                              bool listen_first = false) {
    // The pair is connected from the start, so no listener or socket file is needed.
    asio::local::stream_protocol::socket ours(io_), theirs(io_);
    asio::local::connect_pair(ours, theirs);
    // The coroutine takes its inputs as parameters, not captures: parameters are kept in the
    // coroutine frame across suspensions, while captures would stay in the lambda object.
    auto client = [](ipc::IpcStream stream, bool listen_first) -> asio::awaitable<ConsumerOutcome> {
      ConsumerOutcome out;
      auto handshaken = co_await consumer_handshake(std::move(stream));
      if (!handshaken) {
        // The stream was moved into the handshake, so there is nothing left to call on. The peer
        // sees the connection close, which is what ends its pending reads.
        out.error = handshaken.error();
        co_return out;
      }
      if (listen_first) {
        auto line = co_await ipc::read_line(*handshaken);
        out.answer = line ? *line : "failed: " + line.error().full();
        co_return out;
      }
      auto request =
          types::JsonRpcRequest::make(base::SharedText("after.handshake"), boost::json::object{});
      auto response = co_await ipc::jsonrpc_line_call(std::move(*handshaken), std::move(request));
      // A response without a result becomes the text "null". A string result is rendered as JSON,
      // so it keeps its quotes, which is why the tests compare with "\"consumer-ok\"".
      out.answer = response ? json::to_text(response->result.value_or(nullptr))
                            : "failed: " + response.error().full();
      co_return out;
    };
    // Owns both the stream and the script for as long as the script runs. The script gets the
    // stream by reference, and a script that is itself a capturing coroutine reads its captures
    // after suspending, so destroying either one early would leave it dangling.
    auto other_end = [](ipc::IpcStream stream,
                        PeerScript script) -> asio::awaitable<zrqn_test::ConsumerPeerLog> {
      co_return co_await script(stream);
    };
    // The two coroutines have to run side by side: each waits for lines the other writes, so
    // running one to its end first would hang.
    return zrqn_test::run_both(io_, client(ipc::IpcStream(std::move(ours)), listen_first),
                               other_end(ipc::IpcStream(std::move(theirs)), std::move(peer)));
  }

  // The seed is the peer's own and separate from FAMILY_SEED, so a test can give the client a
  // padded value and the peer the bare key.
  static PeerScript verifying_peer(Bytes challenge, std::string seed) {
    return [challenge, seed](ipc::IpcStream& stream) {
      return zrqn_test::consumer_peer(stream, challenge, seed);
    };
  }

  asio::io_context io_;
  test_env::EnvScope env_;
};

// An expected nullopt means that no usable seed is found, which differs from a seed made of an
// empty text.
struct SeedCase {
  std::optional<std::string> family_seed;
  std::optional<std::string> halvex_seed;
  std::optional<std::string> ferrox_seed;
  std::optional<std::string> expected;
};

TEST_F(ConsumerHandshake, FamilySeedPrecedence) {
  const SeedCase cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"s1", "s2", "s3", "s1"},
      {std::nullopt, "s2", "s3", "s2"},
      {std::nullopt, std::nullopt, "s3", "s3"},
      // The first variable that is set decides, even when it holds nothing usable.
      {"", "s2", std::nullopt, std::nullopt},
      {" \t\n", "s2", std::nullopt, std::nullopt},
      {std::nullopt, "", "s3", std::nullopt},
      // The value is handed over as read; only the MAC trims it.
      {" s1 \n", std::nullopt, std::nullopt, " s1 \n"},
  };
  // All three variables are written on each row, unset ones included, so nothing carries over. In
  // the row with FAMILY_SEED empty and HALVEX_FAMILY_SEED "s2", the first variable ends the search
  // and "s2" is not used.
  for (const auto& c : cases) {
    env_.put("FAMILY_SEED", c.family_seed);
    env_.put("HALVEX_FAMILY_SEED", c.halvex_seed);
    env_.put("FERROX_FAMILY_SEED", c.ferrox_seed);
    EXPECT_EQ(consumer_family_seed(), c.expected)
        << c.family_seed.value_or("-") << "/" << c.halvex_seed.value_or("-") << "/"
        << c.ferrox_seed.value_or("-");
  }
}

TEST_F(ConsumerHandshake, DeprecatedSeedVariableWarnsOnEachUse) {
  zrqn_test::LogCapture logs;
  env_.set("FERROX_FAMILY_SEED", "s3");
  EXPECT_EQ(consumer_family_seed(), "s3");
  EXPECT_EQ(consumer_family_seed(), "s3");
  const auto text = logs.text();
  const std::string warning = "FERROX_FAMILY_SEED is deprecated — use FAMILY_SEED";
  // The second search starts one character past the first hit, so it can only match a separate
  // warning. Logging it once per process would fail here.
  const auto first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(warning, first + 1), std::string::npos) << text;
}

TEST_F(ConsumerHandshake, WithoutSeedNothingIsWritten) {
  // Blanks count as no seed. The client has to notice this before its ClientHello, so the peer's
  // challenge and seed play no part.
  env_.set("FAMILY_SEED", "   ");
  auto [client, peer] = run(verifying_peer(Bytes{1, 2, 3}, "unused"));
  ASSERT_TRUE(client.error);
  EXPECT_EQ(client.error->kind(), ZrqnError::Kind::NoFamilySeed);
  EXPECT_EQ(client.error->message(),
            "FAMILY_SEED not available — cannot perform ZRQN consumer handshake");
  EXPECT_EQ(peer.received, "");
}

TEST_F(ConsumerHandshake, AnswersTheChallengeWithHmacOfTheTrimmedSeed) {
  const std::string long_seed(100, 'k');  // longer than a block: HMAC hashes it first
  // The key is what should be left once surrounding white space is trimmed. The peer computes with
  // it directly, so a client that used the raw value would not verify.
  const struct {
    std::string env_value;
    std::string key;
  } seeds[] = {{" family-seed \n", "family-seed"}, {long_seed + "\t", long_seed}};
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.key.size());
    env_.set("FAMILY_SEED", seed.env_value);

    zrqn_test::LogCapture logs;
    const Bytes challenge = zrqn_test::counting_bytes(48, 7);
    auto [client, peer] = run(verifying_peer(challenge, seed.key));

    ASSERT_FALSE(client.error) << client.error->message();
    EXPECT_TRUE(peer.verified) << peer.challenge_response;
    EXPECT_EQ(client.answer, "\"consumer-ok\"");

    const auto hello = zrqn_test::json_of(peer.client_hello);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // It also pins the member order and the absence of spaces.
    EXPECT_EQ(
        peer.client_hello.rfind(R"({"protocol":"zrqn","version":1,"client_ephemeral_pub":")", 0),
        0u);
    const auto ephemeral = zrqn_test::string_at(hello, "client_ephemeral_pub");
    // Padded base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11
    // groups, hence 44.
    EXPECT_EQ(ephemeral.size(), 44u);
    EXPECT_EQ(zrqn_test::unbase64(ephemeral).size(), 32u);

    const auto response = zrqn_test::json_of(peer.challenge_response);
    EXPECT_EQ(zrqn_test::string_at(response, "preferred_cipher"), "chacha20_poly1305");
    EXPECT_EQ(zrqn_test::string_at(response, "response").size(), 44u);

    const auto logged = logs.text();
    EXPECT_NE(logged.find("ZRQN consumer: handshake COMPLETE session_id=consumer-1"),
              std::string::npos)
        << logged;
    // Eleven characters are the whole of "family-seed" and the start of the long seed, so even a
    // shortened seed in the log is caught. The line after it does the same for the computed
    // response.
    EXPECT_EQ(logged.find(seed.key.substr(0, 11)), std::string::npos) << logged;
    EXPECT_EQ(logged.find(zrqn_test::string_at(response, "response")), std::string::npos);
  }
}

// Seed and challenge are the same in both runs, so a difference can only come from the value the
// client generates.
TEST_F(ConsumerHandshake, EphemeralValueDiffersOnEveryRun) {
  env_.set("FAMILY_SEED", "seed");
  auto [first_client, first] = run(verifying_peer(Bytes{1}, "seed"));
  auto [second_client, second] = run(verifying_peer(Bytes{1}, "seed"));
  EXPECT_NE(zrqn_test::string_at(zrqn_test::json_of(first.client_hello), "client_ephemeral_pub"),
            zrqn_test::string_at(zrqn_test::json_of(second.client_hello), "client_ephemeral_pub"));
}

// A peer that answers the ClientHello with `hello_line` and the ChallengeResponse (if one comes)
// with `complete_line`, then records everything else.
PeerScript scripted_peer(std::string hello_line, std::string complete_line) {
  return [hello_line,
          complete_line](ipc::IpcStream& stream) -> asio::awaitable<zrqn_test::ConsumerPeerLog> {
    zrqn_test::ConsumerPeerLog log;
    log.client_hello = co_await zrqn_test::receive_line(stream);
    // Returning ends the peer's coroutine and with it the stream, which the client experiences as
    // a disconnect while it waits for the ServerHello.
    if (hello_line.empty()) co_return log;  // close at once
    co_await zrqn_test::send(stream, hello_line);
    log.challenge_response = co_await zrqn_test::receive_line(stream);
    // Once the other side has closed, nothing more is read.
    if (log.challenge_response.empty()) co_return log;
    co_await zrqn_test::send(stream, complete_line);
    log.request = co_await zrqn_test::receive_line(stream);
    if (log.request.empty()) co_return log;
    const std::string reply = R"({"jsonrpc":"2.0","result":"late-ok","id":1})"
                              "\n";
    co_await zrqn_test::send(stream, reply);
    // Reads until the client closes, so anything it sent beyond its one request would end up in
    // received.
    const std::string rest = co_await zrqn_test::drain(stream);
    log.received = rest;
    co_return log;
  };
}

// A well-formed hello with a padded challenge in the standard alphabet. Its one-letter
// server_ephemeral_pub is no real key, yet the last row below still completes with it, so the
// client does not reject it.
constexpr std::string_view kHello =
    R"({"version":1,"server_ephemeral_pub":"p","challenge":"AAECAw==","session_id":"s"})"
    "\n";

TEST_F(ConsumerHandshake, ServerAnswers) {
  const struct {
    std::string name;
    std::string hello;
    std::string complete;
    // Compared as a prefix only, so the decode rows leave the decoder's own wording open after
    // "decode challenge: ".
    std::string failure;  // empty: the handshake succeeds
    bool response_sent;
  } cases[] = {
      {"refused hello",
       R"({"error":"handshake_failed","reason":"family_verification"})"
       "\n",
       "", "ZRQN protocol error: handshake rejected: family_verification", false},
      {"refused response", std::string(kHello),
       R"({"error":"e","reason":"wrong seed"})"
       "\n",
       "ZRQN protocol error: handshake rejected: wrong seed", true},
      {"closed after hello", "", "", "client disconnected during ZRQN handshake", false},
      {"challenge without padding",
       R"({"version":1,"server_ephemeral_pub":"p","challenge":"AAECAw","session_id":"s"})"
       "\n",
       "", "ZRQN protocol error: decode challenge: ", false},
      {"challenge in the URL alphabet",
       R"({"version":1,"server_ephemeral_pub":"p","challenge":"ab-_","session_id":"s"})"
       "\n",
       "", "ZRQN protocol error: decode challenge: ", false},
      // Neither the cipher nor the session id of the confirmation is held against it.
      {"null cipher, other session", std::string(kHello),
       R"({"cipher":"null","session_id":"another"})"
       "\n",
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("FAMILY_SEED", "seed");

    auto [client, peer] = run(scripted_peer(c.hello, c.complete));
    // Tells where the client stopped: a refusal, a close or an undecodable challenge in answer to
    // its hello must end things before a response is written.
    EXPECT_EQ(peer.challenge_response.empty(), !c.response_sent);
    if (c.failure.empty()) {
      ASSERT_FALSE(client.error) << client.error->message();
      EXPECT_EQ(client.answer, "\"late-ok\"");
    } else {
      ASSERT_TRUE(client.error);
      EXPECT_EQ(client.error->message().rfind(c.failure, 0), 0u) << client.error->message();
      // After a failed handshake no plain request may follow on the same connection.
      EXPECT_EQ(peer.request, "");
    }
  }
}

TEST_F(ConsumerHandshake, BytesAfterTheConfirmationStayOnTheStream) {
  env_.set("FAMILY_SEED", "seed");
  // The peer sends its confirmation and, at once, a line meant for whoever reads next.
  auto [client, peer] = run(
      [](ipc::IpcStream& stream) -> asio::awaitable<zrqn_test::ConsumerPeerLog> {
        zrqn_test::ConsumerPeerLog log;
        log.client_hello = co_await zrqn_test::receive_line(stream);
        co_await zrqn_test::send(stream, kHello);
        log.challenge_response = co_await zrqn_test::receive_line(stream);
        // Both lines go out in a single write, so the client may well receive them in one read.
        // The bytes past the first newline then have to travel with the stream it hands back, or
        // the second line is lost.
        const std::string both_lines = R"({"cipher":"null","session_id":"s"})"
                                       "\n"
                                       R"({"jsonrpc":"2.0","result":"sent-early","id":1})"
                                       "\n";
        co_await zrqn_test::send(stream, both_lines);
        // Nothing more happens on the connection until we close it.
        log.request = co_await zrqn_test::receive_line(stream);
        co_return log;
      },
      /*listen_first=*/true);
  ASSERT_FALSE(client.error) << client.error->message();
  // The line is read raw and keeps its newline, unlike the parsed results compared in the other
  // tests.
  EXPECT_EQ(client.answer, R"({"jsonrpc":"2.0","result":"sent-early","id":1})"
                           "\n");
}

}  // namespace
}  // namespace halvex::core::secure_channel
