/*
 * Plays the client side of the ZRQN handshake against a scripted peer and a scripted security
 * vantle, then makes one call on the resulting connection to show which framing it uses. A test
 * typically gives the vantle its canned answers, serves it on a socket in a temporary directory,
 * and describes the peer in a PeerPlan. Client and peer talk over a connected socket pair on one
 * io_context, and the test compares what the client returned with what the peer, vantle and log
 * recorded. The vantle must be started before the handshake, since the client looks it up by path.
 */
#include "core/secure_channel/zrqn_client.hpp"

#include "core/secure_channel/internal/secure_transport.hpp"
#include "core/secure_channel/secured_exchange.hpp"
#include "core/secure_channel/zrqn_test_peers.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;
using zrqn_test::Bytes;

// When error is set, the call was not attempted, so encrypted stays false and answer stays empty.
// A handshake that settles on plaintext is not an error.
struct ClientOutcome {
  std::optional<ZrqnError> error;
  bool encrypted = false;
  std::string answer;  // the result of one call on the connection the handshake handed back
};

// The copy is bounded only by the input, so bytes must not be longer than a SessionKey. A shorter
// input leaves the tail as value-initialised.
SessionKey key_of(const Bytes& bytes) {
  SessionKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

class ZrqnClientHandshake : public ::testing::Test {
 protected:
  // Clears inherited settings that could lead discovery to another socket or change strictness,
  // then points discovery at the temporary directory. The path is set before anything listens
  // there, so a test without start_vantle has no provider to find.
  ZrqnClientHandshake() {
    for (const auto* name :
         {"FERROX_UDS_REQUIRE_ZRQN", "ZRQN_STRICT_MODE", "SECURITY_PROVIDER_SOCKET",
          "FERROX_SOCKET", "HALVEX_SECURITY_PROVIDER", "XDG_RUNTIME_DIR", "FAMILY_ID",
          "HALVEX_FAMILY_ID"}) {
      env_.unset(name);
    }
    env_.set("HALVEX_SECURITY_SOCKET", vantle_path_);
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
  }

  void start_vantle(std::shared_ptr<zrqn_test::SecurityVantle> vantle) {
    // The test keeps its own handle because it reads the recorded calls after the run, while the
    // server takes the argument by move. The copy therefore has to come first.
    vantle_ = vantle;
    vantle_server_ = zrqn_test::serve_security_vantle(io_, vantle_path_, std::move(vantle));
  }

  // The handshake on our end of a fresh connection, then one call on what it hands back (a frame
  // when keys were agreed, else a line), while the peer plays the other end.
  std::tuple<ClientOutcome, zrqn_test::PeerLog> run(zrqn_test::PeerPlan plan) {
    asio::local::stream_protocol::socket ours(io_), theirs(io_);
    // A connected pair needs no listener and no path of its own, so the vantle's socket is the
    // only one on disk.
    asio::local::connect_pair(ours, theirs);
    // The stream is a parameter, not a capture, so the coroutine frame owns it for as long as the
    // coroutine runs.
    auto client = [](ipc::IpcStream stream) -> asio::awaitable<ClientOutcome> {
      ClientOutcome out;
      auto outcome = co_await zrqn_client_handshake(std::move(stream));
      if (!outcome) {
        out.error = outcome.error();
        co_return out;
      }
      out.encrypted = outcome->encrypted();
      auto request = types::JsonRpcRequest::make(base::SharedText("after.handshake"),
                                                 boost::json::object{{"x", 1}});
      // This empty error only gives response a starting value; both branches below overwrite it.
      base::Result<types::JsonRpcResponse> response = base::ErrorChain{};
      if (outcome->keys) {
        SessionKeys keys = *outcome->keys;
        response = co_await encrypted_frame_exchange(std::move(outcome->stream), std::move(keys),
                                                     std::move(request));
      } else {
        response = co_await ipc::jsonrpc_line_call(std::move(outcome->stream), std::move(request));
      }
      // A missing result is rendered as JSON null. A failure becomes text as well, so a mismatch
      // with the expected answer prints the reason for it.
      out.answer = response ? json::to_text(response->result.value_or(nullptr))
                            : "failed: " + response.error().full();
      co_return out;
    };
    auto peer = [](ipc::IpcStream stream,
                   zrqn_test::PeerPlan plan) -> asio::awaitable<zrqn_test::PeerLog> {
      // Awaiting here, instead of handing the inner awaitable back, keeps stream alive in this
      // frame until the scripted peer has finished with it.
      co_return co_await zrqn_test::zrqn_peer(stream, std::move(plan));
    };
    return zrqn_test::run_both(io_, client(ipc::IpcStream(std::move(ours))),
                               peer(ipc::IpcStream(std::move(theirs)), std::move(plan)));
  }

  // A plan whose negotiation agrees on encryption with these keys and nonce.
  static zrqn_test::PeerPlan encrypting_plan(const Bytes& handshake_key, const Bytes& server_nonce,
                                             std::string cipher = "chacha20-poly1305") {
    // The server nonce goes in twice: base64 in the answer the client reads, and raw in the plan
    // the peer uses. Both must describe the same bytes, and handshake_key must equal the secret
    // the vantle hands out, or the two ends would derive different keys and could not open each
    // other's frames.
    zrqn_test::PeerPlan plan;
    plan.negotiate_answer = zrqn_test::negotiate_answer_line(
        {{"cipher", cipher}, {"server_nonce", zrqn_test::base64(server_nonce)}, {"allowed", true}});
    plan.handshake_key = key_of(handshake_key);
    plan.server_nonce = server_nonce;
    return plan;
  }

  // Declaration order matters here. vantle_path_ is computed from dir_, and the server runs on
  // io_, so both must be built earlier. Destruction goes in reverse, which takes the server down
  // before the io_context and the directory.
  test_support::TempDir dir_;
  std::string vantle_path_ = dir_.file("ferrox.sock");
  asio::io_context io_;
  test_env::EnvScope env_;
  std::shared_ptr<zrqn_test::SecurityVantle> vantle_;
  std::unique_ptr<test_support::StreamServer> vantle_server_;
};

// Answers are compared as text, so member order and spacing count. The encrypted member tells how
// the request was served, which lets one string check both the reply and the framing.
constexpr std::string_view kEncryptedAnswer = R"({"served":"after.handshake","encrypted":true})";
constexpr std::string_view kPlainAnswer = R"({"served":"after.handshake","encrypted":false})";

// Follows a full agreement and checks it from four sides: the client's outcome, the exact lines
// the peer received, the calls made to the vantle, and the log.
TEST_F(ZrqnClientHandshake, AgreesOnKeysThroughTheSecurityVantle) {
  const Bytes shared = zrqn_test::counting_bytes(32, 0xA0);
  const Bytes server_nonce = zrqn_test::counting_bytes(32, 3);
  start_vantle(zrqn_test::SecurityVantle::agreeing(zrqn_test::hex(shared)));
  zrqn_test::LogCapture logs;

  auto [client, peer] = run(encrypting_plan(shared, server_nonce));

  ASSERT_FALSE(client.error) << client.error->message();
  EXPECT_TRUE(client.encrypted);
  // Both ends derived the same keys: the peer opened the request and we opened its answer.
  EXPECT_EQ(client.answer, kEncryptedAnswer);
  // Sealing adds exactly 32 bytes to the request, so a 70-byte request would travel as a 102-byte
  // frame.
  EXPECT_EQ(peer.request_frame_bytes, peer.request.size() + 32);

  EXPECT_EQ(peer.client_hello,
            R"({"protocol":"zrqn","version":1,"client_ephemeral_pub":"client-pub"})"
            "\n");
  EXPECT_EQ(peer.challenge_response,
            R"({"response":"mac-from-security-vantle","preferred_cipher":"chacha20-poly1305"})"
            "\n");
  // The line is split around client_nonce because the test does not fix that value; everything
  // before and after it must match exactly.
  const std::string negotiate_start =
      R"({"id":1,"jsonrpc":"2.0","method":"zrqn.negotiate","params":{"bond_type":"Covalent","client_nonce":")";
  const std::string negotiate_end =
      R"(","preferred_cipher":"chacha20-poly1305","session_id":"sess-1"}})"
      "\n";
  // Base64 turns 32 bytes into 44 characters: 11 groups of four, the last one padded. With the
  // start and end fixed below, the total size leaves exactly that much room for the nonce.
  ASSERT_EQ(peer.negotiate.size(), negotiate_start.size() + 44 + negotiate_end.size())
      << peer.negotiate;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(peer.negotiate.rfind(negotiate_start, 0), 0u) << peer.negotiate;
  EXPECT_TRUE(peer.negotiate.ends_with(negotiate_end)) << peer.negotiate;

  // The security vantle got its own secret back, the server's public key and the challenge.
  ASSERT_EQ(vantle_->calls.size(), 3u);
  EXPECT_EQ(vantle_->calls[0].method, "x25519_generate_ephemeral");
  EXPECT_EQ(vantle_->calls[0].params, boost::json::object{});
  EXPECT_EQ(vantle_->calls[1].method, "crypto.x25519_derive_secret");
  EXPECT_EQ(vantle_->calls[1].params,
            (boost::json::object{{"secret_key", zrqn_test::SecurityVantle::kSecretKey},
                                 {"peer_public", "server-pub"}}));
  // The MAC key is passed on as the hexadecimal text of the shared secret, not as decoded bytes.
  EXPECT_EQ(vantle_->calls[2].method, "hmac_sha256");
  EXPECT_EQ(vantle_->calls[2].params,
            (boost::json::object{{"key", zrqn_test::hex(shared)}, {"data", "challenge-text"}}));

  // Neither the peer nor the log ever sees a secret.
  EXPECT_EQ(peer.received.find(zrqn_test::SecurityVantle::kSecretKey), std::string::npos);
  EXPECT_EQ(peer.received.find(zrqn_test::hex(shared)), std::string::npos);
  const auto logged = logs.text();
  EXPECT_NE(logged.find("Phase 3 encrypted channel established session_id=sess-1"),
            std::string::npos)
      << logged;
  // Ties the size in the log to the size the peer counted, so the message has to report the sealed
  // frame and not the plaintext.
  EXPECT_NE(logged.find(fmt::format("Sending encrypted JSON-RPC frame ({} bytes)",
                                    peer.request_frame_bytes)),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(zrqn_test::SecurityVantle::kSecretKey), std::string::npos) << logged;
  EXPECT_EQ(logged.find(zrqn_test::hex(shared)), std::string::npos) << logged;
}

// Both the derive and the hmac answers may carry their value in a member called result.
TEST_F(ZrqnClientHandshake, SecurityVantleMayAnswerWithPlainResultMembers) {
  const Bytes shared = zrqn_test::counting_bytes(32, 1);
  auto vantle = zrqn_test::SecurityVantle::agreeing("");
  // shared_secret is present but is a number, so the client has to pass over it and take the
  // string in result. A lookup that stopped at the first member found would fail here.
  vantle->answers["crypto.x25519_derive_secret"] = {
      {"result", boost::json::object{{"shared_secret", 7}, {"result", zrqn_test::hex(shared)}}}};
  vantle->answers["hmac_sha256"] = {{"result", boost::json::object{{"result", "mac-as-result"}}}};
  start_vantle(vantle);

  auto [client, peer] = run(encrypting_plan(shared, zrqn_test::counting_bytes(32, 9)));
  ASSERT_FALSE(client.error) << client.error->message();
  EXPECT_EQ(client.answer, kEncryptedAnswer);
  EXPECT_EQ(zrqn_test::string_at(zrqn_test::json_of(peer.challenge_response), "response"),
            "mac-as-result");
}

// The vantle's secret is read two characters at a time and must yield exactly 32 bytes. Any other
// count is not an error: the handshake succeeds, negotiation is left out and the connection stays
// plaintext.
TEST_F(ZrqnClientHandshake, HandshakeKeyIsReadFromHexPairs) {
  const Bytes shared = zrqn_test::counting_bytes(32, 0xC5);
  std::string upper = zrqn_test::hex(shared);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string with_junk = zrqn_test::hex(shared);
  // Offset 10 lies between the fifth and sixth pairs, so "zz" forms a pair of its own and the
  // other 32 stay aligned. At offset 11 it would split a pair and spoil two of them.
  with_junk.insert(10, "zz");
  std::string plus_pairs;
  // Gives 64 characters, and each "+1" pair is read as the number 1, hence the expected key of 32
  // bytes of value 1.
  for (int i = 0; i < 32; ++i) plus_pairs += "+1";
  // The rejected texts miss the required length from both sides: 62 digits give 31 bytes, 66 give
  // 33, and 64 times "x" gives no valid pair at all.
  const struct {
    std::string name;
    std::string text;
    std::optional<Bytes> key;  // none: no key material, so no negotiation
  } cases[] = {
      {"upper case", upper, shared},
      {"a foreign pair at an even offset is skipped", with_junk, shared},
      {"plus sign and one digit", plus_pairs, Bytes(32, 1)},
      {"62 digits", zrqn_test::hex(shared).substr(0, 62), std::nullopt},
      {"66 digits", zrqn_test::hex(shared) + "ab", std::nullopt},
      {"not hexadecimal", std::string(64, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_vantle(zrqn_test::SecurityVantle::agreeing(c.text));
    zrqn_test::LogCapture logs;
    zrqn_test::PeerPlan plan;
    // Without a key the plan keeps its defaults, so the peer is not told to expect a negotiation.
    if (c.key) plan = encrypting_plan(*c.key, zrqn_test::counting_bytes(32, 50));

    auto [client, peer] = run(plan);
    // The server is stopped first and its file removed second. A Unix socket's file stays on disk
    // after the socket closes, and the next case uses the same path.
    vantle_server_.reset();
    std::filesystem::remove(vantle_path_);

    ASSERT_FALSE(client.error) << client.error->message();
    EXPECT_EQ(client.encrypted, c.key.has_value());
    EXPECT_EQ(client.answer, c.key ? kEncryptedAnswer : kPlainAnswer);
    if (!c.key) {
      // The first line after the confirmation is the request itself: no negotiation was sent.
      EXPECT_EQ(zrqn_test::string_at(zrqn_test::json_of(peer.request), "method"),
                "after.handshake");
      EXPECT_EQ(peer.received.find("zrqn.negotiate"), std::string::npos);
      EXPECT_NE(logs.text().find("No handshake key material — staying plaintext"),
                std::string::npos);
    }
  }
}

// An answer that arrives but cannot be used costs only the encryption: the handshake still
// succeeds, the call goes out as a plain line, and the log gives the reason. The answer with
// cipher 20 also lacks a nonce yet is reported as a null cipher, which shows that the cipher is
// judged before the nonce.
TEST_F(ZrqnClientHandshake, NegotiationAnswers) {
  const Bytes shared = zrqn_test::counting_bytes(32, 0x11);
  const Bytes nonce = zrqn_test::counting_bytes(32, 0x40);
  const std::string hex_nonce = zrqn_test::hex(nonce);
  auto answer_with = [](boost::json::object result) {
    return zrqn_test::negotiate_answer_line(std::move(result));
  };
  // The 64-digit nonce decodes as base64 to 48 bytes (64 / 4 * 3), and the peer must use those 48
  // to reach the same keys. Cutting one digit leaves 63 characters, neither a multiple of four nor
  // an even number of hexadecimal digits, so decoding fails.
  const struct {
    std::string name;
    std::string line;
    std::optional<Bytes> server_nonce;  // the salt's second half when the channel is encrypted
    std::string logged;                 // for plaintext: why
  } cases[] = {
      {"cipher in capitals",
       answer_with({{"cipher", "CHACHA20-POLY1305"}, {"server_nonce", zrqn_test::base64(nonce)}}),
       nonce, ""},
      // 64 hexadecimal digits are valid base64 too, and base64 is tried first.
      {"hexadecimal nonce reads as base64",
       answer_with({{"cipher", "chacha20-poly1305"}, {"server_nonce", hex_nonce}}),
       zrqn_test::unbase64(hex_nonce), ""},
      {"odd hexadecimal nonce",
       answer_with({{"cipher", "chacha20-poly1305"}, {"server_nonce", hex_nonce.substr(1)}}),
       std::nullopt, "ZRQN protocol error: decode server_nonce: "},
      {"no nonce", answer_with({{"cipher", "chacha20-poly1305"}}), std::nullopt,
       "ZRQN protocol error: missing server_nonce"},
      {"null cipher", answer_with({{"cipher", "null"}, {"server_nonce", zrqn_test::base64(nonce)}}),
       std::nullopt, "ZRQN protocol error: server responded with null cipher"},
      {"no cipher", answer_with({{"server_nonce", zrqn_test::base64(nonce)}}), std::nullopt,
       "ZRQN protocol error: server responded with null cipher"},
      {"cipher not a string", answer_with({{"cipher", 20}}), std::nullopt,
       "ZRQN protocol error: server responded with null cipher"},
      {"refused",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Unknown session_id: sess-1"},"id":1})"
       "\n",
       std::nullopt, "ZRQN protocol error: negotiate rejected: Unknown session_id: sess-1"},
      {"refused without message",
       R"({"jsonrpc":"2.0","error":{"code":-32602},"id":1})"
       "\n",
       std::nullopt, "ZRQN protocol error: negotiate rejected: unknown error"},
      {"not JSON", "negotiate? no\n", std::nullopt,
       "ZRQN protocol error: parse negotiate response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_vantle(zrqn_test::SecurityVantle::agreeing(zrqn_test::hex(shared)));
    zrqn_test::LogCapture logs;
    zrqn_test::PeerPlan plan;
    plan.negotiate_answer = c.line;
    // The key and nonce are given to the peer only where the channel should end up encrypted.
    if (c.server_nonce) {
      plan.handshake_key = key_of(shared);
      plan.server_nonce = *c.server_nonce;
    }

    auto [client, peer] = run(plan);
    vantle_server_.reset();
    std::filesystem::remove(vantle_path_);

    ASSERT_FALSE(client.error) << client.error->message();
    EXPECT_EQ(client.encrypted, c.server_nonce.has_value());
    EXPECT_EQ(client.answer, c.server_nonce ? kEncryptedAnswer : kPlainAnswer);
    if (!c.server_nonce) {
      // Only the start of the reason is compared. Entries ending in ": " leave the decoder's or
      // parser's own wording open.
      EXPECT_NE(logs.text().find("Phase 3 negotiate failed (" + c.logged), std::string::npos)
          << logs.text();
    }
  }
}

TEST_F(ZrqnClientHandshake, UnansweredNegotiationFailsTheHandshake) {
  // A late answer would be read as the answer to the caller's request, so the connection is not
  // used at all.
  start_vantle(
      zrqn_test::SecurityVantle::agreeing(zrqn_test::hex(zrqn_test::counting_bytes(32, 0))));
  zrqn_test::PeerPlan plan;
  plan.negotiate_answer = "";  // read the negotiation, answer nothing
  // The client gives up before making its call, so the peer must not wait for a request.
  plan.serve_request = false;
  auto [client, peer] = run(plan);
  ASSERT_TRUE(client.error);
  // Silence is treated differently from a bad answer. A refused or unreadable answer has been
  // consumed and the connection can go on in plaintext, while here the answer may still be on its
  // way.
  EXPECT_EQ(client.error->kind(), ZrqnError::Kind::Timeout);
  EXPECT_NE(peer.negotiate.find("zrqn.negotiate"), std::string::npos);
}

// Breaks the steps before the challenge response one at a time. A call that the vantle answers
// with an error is reported as a security provider error; an answer lacking the expected member is
// reported as a protocol error. In every case the handshake fails outright, with no fallback to
// plaintext.
TEST_F(ZrqnClientHandshake, Phase2Failures) {
  using Vantle = zrqn_test::SecurityVantle;
  const auto vantle_text = "unix://" + vantle_path_;
  const struct {
    std::string name;
    std::function<void(Vantle&)> change;
    std::optional<std::string> refuse_hello;
    std::string failure;
    // Key generation comes before the first write, so its failures leave the peer with nothing.
    // The derive and hmac steps need the peer's reply and can fail only after the hello has gone
    // out.
    bool hello_sent;
  } cases[] = {
      {"keygen refused",
       [](Vantle& v) {
         v.answers["x25519_generate_ephemeral"] = {
             {"error", boost::json::object{{"code", -32000}, {"message", "no keys"}}}};
       },
       std::nullopt,
       "ZRQN security provider error: keygen: JSON-RPC error -32000 from " + vantle_text +
           ": no keys",
       false},
      {"keygen without secret key",
       [](Vantle& v) {
         v.answers["x25519_generate_ephemeral"] = {
             {"result", boost::json::object{{"public_key", "p"}}}};
       },
       std::nullopt, "ZRQN protocol error: missing secret_key", false},
      {"keygen result not an object",
       [](Vantle& v) {
         // A result that is not an object has neither member, so the message also shows that
         // public_key is looked up before secret_key.
         v.answers["x25519_generate_ephemeral"] = {{"result", "p"}};
       },
       std::nullopt, "ZRQN protocol error: missing public_key", false},
      {"derive without secret",
       [](Vantle& v) {
         v.answers["crypto.x25519_derive_secret"] = {
             {"result", boost::json::object{{"secret", "x"}}}};
       },
       std::nullopt, "ZRQN protocol error: missing shared_secret from derive", true},
      {"hmac unknown", [](Vantle& v) { v.answers.erase("hmac_sha256"); }, std::nullopt,
       "ZRQN security provider error: hmac: JSON-RPC error -32601 from " + vantle_text +
           ": Method not found",
       true},
      {"hmac without mac",
       [](Vantle& v) {
         v.answers["hmac_sha256"] = {{"result", boost::json::object{{"mac", "x"}}}};
       },
       std::nullopt, "ZRQN protocol error: missing hmac from response", true},
      {"hello refused", [](Vantle&) {}, "family_verification",
       "ZRQN protocol error: handshake rejected: family_verification", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a vantle of its own, so one broken answer cannot leak into the next case.
    auto vantle = Vantle::agreeing(zrqn_test::hex(zrqn_test::counting_bytes(32, 0)));
    c.change(*vantle);
    start_vantle(vantle);
    zrqn_test::PeerPlan plan;
    plan.refuse_hello = c.refuse_hello;

    auto [client, peer] = run(plan);
    vantle_server_.reset();
    std::filesystem::remove(vantle_path_);

    ASSERT_TRUE(client.error);
    EXPECT_EQ(client.error->message(), c.failure);
    EXPECT_EQ(!peer.client_hello.empty(), c.hello_sent);
    EXPECT_EQ(peer.challenge_response, "");
  }
}

TEST_F(ZrqnClientHandshake, WithoutSecurityVantleNothingIsWritten) {
  // No server was started either, so the socket directory holds no ferrox.sock to fall back on.
  env_.unset("HALVEX_SECURITY_SOCKET");
  auto [client, peer] = run(zrqn_test::PeerPlan{});
  ASSERT_TRUE(client.error);
  EXPECT_EQ(client.error->kind(), ZrqnError::Kind::SecurityProviderNotFound);
  // The provider is looked up before the first write, so the peer sees an untouched connection.
  EXPECT_EQ(peer.received, "");
}

// A client of a server that enforces the channel must know whether its request reached the
// server: one that went out whole and was never answered is told apart from one that never left.
TEST_F(ZrqnClientHandshake, ALineCallSaysWhetherItsRequestWentOut) {
  using Step = ipc::ExchangeFailure::Step;
  const Bytes shared = zrqn_test::counting_bytes(32, 0x21);
  const Bytes nonce = zrqn_test::counting_bytes(32, 0x50);
  const std::string request = R"({"jsonrpc":"2.0","method":"health","id":1})";
  zrqn_test::PeerPlan sealed = encrypting_plan(shared, nonce);
  // The peer still takes the request, then ends the connection without a reply.
  sealed.answer_request = false;
  zrqn_test::PeerPlan plain;
  // A null cipher keeps the connection in plaintext, which sends the request down the line path
  // instead of the sealed one.
  plain.negotiate_answer = zrqn_test::negotiate_answer_line({{"cipher", "null"}});
  plain.answer_request = false;
  zrqn_test::PeerPlan refused;
  refused.refuse_hello = "no";
  const struct {
    const char* name;
    zrqn_test::PeerPlan plan;
    std::optional<Step> step;  // none: an end of stream is an empty reply, as on a plain line
    bool nothing_sent;
    // The request is handed over with a trailing newline. The sealed frame carries it without that
    // newline, since the frame marks its own end; the plaintext path keeps it.
    std::string received;  // the request as the peer took it
  } cases[] = {
      {"sealed frame read, then closed", sealed, Step::Read, false, request},
      {"plain line read, then closed", plain, std::nullopt, false, request + "\n"},
      {"handshake refused", refused, Step::Write, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_vantle(zrqn_test::SecurityVantle::agreeing(zrqn_test::hex(shared)));
    asio::local::stream_protocol::socket ours(io_), theirs(io_);
    asio::local::connect_pair(ours, theirs);
    // Turns the result round: a reply, even an empty one, becomes nullopt, and only a failure is
    // passed on.
    auto client = [](ipc::IpcStream stream,
                     std::string line) -> asio::awaitable<std::optional<ipc::ExchangeFailure>> {
      auto reply = co_await secured_line_call(stream, std::move(line), "server.sock");
      if (reply) co_return std::nullopt;
      co_return std::move(reply.error());
    };
    // The peer takes the connection signal the call opens with, then plays the handshake.
    auto peer = [](ipc::IpcStream stream,
                   zrqn_test::PeerPlan plan) -> asio::awaitable<zrqn_test::PeerLog> {
      // The read completes once both bytes are in. Left unread, they would be taken for the start
      // of the client's hello.
      std::array<char, 2> signal{};
      // Collects a read error that would otherwise be thrown, so the peer goes on to its script
      // either way.
      boost::system::error_code ec;
      co_await asio::async_read(*stream.unix_socket(), asio::buffer(signal),
                                asio::redirect_error(asio::use_awaitable, ec));
      co_return co_await zrqn_test::zrqn_peer(stream, std::move(plan));
    };
    auto [failure, log] =
        zrqn_test::run_both(io_, client(ipc::IpcStream(std::move(ours)), request + "\n"),
                            peer(ipc::IpcStream(std::move(theirs)), c.plan));
    vantle_server_.reset();
    std::filesystem::remove(vantle_path_);
    EXPECT_EQ(log.request, c.received);
    ASSERT_EQ(failure.has_value(), c.step.has_value());
    // Without a failure there is no step or nothing_sent to look at, so the plaintext case ends
    // here.
    if (!failure) continue;
    EXPECT_EQ(failure->step, *c.step) << failure->error.full();
    EXPECT_EQ(failure->nothing_sent, c.nothing_sent);
  }
}

}  // namespace
}  // namespace halvex::core::secure_channel
