/*
 * Drives the client side of a secure send against servers that run inside the test on the same
 * io_context. The first fixture makes whole calls, with the endpoint type and environment
 * variables deciding the route: plain lines for TCP and abstract sockets, a consumer handshake
 * followed by plain lines for the strict security socket, and a handshake followed by encrypted
 * frames for other Unix sockets. The second fixture skips the handshake and runs the frame
 * exchange over a connected socket pair with fixed keys, so its peer can answer with arbitrary
 * bytes. Error chains show which step failed, and the undelivered flag shows whether a retry is
 * allowed.
 */
#include "core/secure_channel/internal/secure_transport.hpp"

#include "base/asio/deadline.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/secure_channel/zrqn_test_peers.hpp"
#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;
using zrqn_test::Bytes;

// How a send ended, in the terms the tests look at.
struct SendOutcome {
  bool ok = false;
  std::string result;  // the response's result as JSON text
  // Error messages from the outermost step to the root cause; empty when the send succeeded.
  std::vector<std::string> chain;
  // True when the error says the request did not leave, which is what makes a retry harmless.
  bool undelivered = false;
};

SendOutcome outcome_of(const base::Result<types::JsonRpcResponse>& sent) {
  SendOutcome out;
  if (sent) {
    out.ok = true;
    // A response that carries no result still counts as ok here and shows up as the text "null".
    out.result = json::to_text(sent->result.value_or(nullptr));
  } else {
    out.chain = sent.error().chain();
    out.undelivered = sent.error().is_undelivered();
  }
  return out;
}

// Folds success and failure into one string, so a failed call shows its error message in the
// EXPECT_EQ output instead of just a mismatch.
std::string call_text(const CallResult& result) {
  return result ? json::to_text(*result) : "failed: " + result.error().message();
}

class SecureTransport : public ::testing::Test {
 protected:
  // Clears the settings that could lead the client to a real security vantle, a family id or a
  // seed on the machine. The socket directory is then the empty temp directory, so a lookup there
  // finds only what a test has put in it.
  SecureTransport() {
    for (const auto* name :
         {"FERROX_UDS_REQUIRE_ZRQN", "ZRQN_STRICT_MODE", "SECURITY_PROVIDER_SOCKET",
          "FERROX_SOCKET", "HALVEX_SECURITY_PROVIDER", "HALVEX_SECURITY_SOCKET", "XDG_RUNTIME_DIR",
          "FAMILY_ID", "HALVEX_FAMILY_ID", "FAMILY_SEED", "HALVEX_FAMILY_SEED",
          "FERROX_FAMILY_SEED"}) {
      env_.unset(name);
    }
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
  }

  SendOutcome send_secure(const std::string& path) {
    // The path is a parameter and not a capture because a coroutine copies its parameters into its
    // own frame, while captures stay in the lambda object.
    auto send = [](std::string path) -> asio::awaitable<SendOutcome> {
      auto request =
          types::JsonRpcRequest::make(base::SharedText("m"), boost::json::object{{"a", 1}});
      types::TransportEndpoint endpoint = types::UnixSocket{std::move(path)};
      auto sent = co_await atomic_transport_send_secure(std::move(endpoint), std::move(request));
      co_return outcome_of(sent);
    };
    return test_support::run(io_, send(path));
  }

  // Same call shape as send_secure, but through AtomicClient, so failures arrive as ipc errors and
  // not as the transport's own error chain.
  CallResult call_secure(const AtomicClient& client) {
    auto call = [](AtomicClient client) -> asio::awaitable<CallResult> {
      std::string method = "m";
      boost::json::value params = boost::json::object{};
      co_return co_await client.call_secure(std::move(method), std::move(params));
    };
    return test_support::run(io_, call(client));
  }

  // Lets in-test servers finish what they do after the client is done, within a bound.
  void settle(const std::function<bool()>& done) {
    // A context that has stopped or run out of work returns at once from further run calls until
    // it is restarted.
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Short slices let the loop look at `done` and the deadline again even when no handler
      // becomes ready. Running out of time is not reported here, so callers assert on the result
      // themselves.
      io_.run_one_for(std::chrono::milliseconds(50));
    }
  }

  // The servers are locals of the tests and are created on io_, so they are destroyed before it.
  test_support::TempDir dir_;
  asio::io_context io_;
  test_env::EnvScope env_;
};

// A plain JSON-RPC server that answers each line with `answer` (or echoes the method) and keeps
// the first line it got.
std::unique_ptr<test_support::StreamServer> plain_server(
    std::function<std::unique_ptr<test_support::StreamServer>(test_support::ConnectionHandler)>
        make,
    std::shared_ptr<std::string> first_line, std::string answer = "") {
  // The string is shared with the test and so outlives the handler. Each new connection overwrites
  // it, which lets one string serve two servers in turn.
  return make([first_line, answer](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
    const std::string line = co_await zrqn_test::receive_line(stream);
    *first_line = line;
    // An empty line means the client sent nothing, as when its handshake could not start. There is
    // then no JSON to parse and no reply to give.
    if (line.empty()) co_return;
    const auto request = zrqn_test::json_of(line);
    // The reply copies the request's id and returns the method name as the result, so a call of
    // "m" yields the JSON text "m" in quotes. A prescribed `answer` goes out unchanged and must
    // bring its own newline.
    const std::string reply =
        answer.empty()
            ? json::to_text(boost::json::object{{"jsonrpc", "2.0"},
                                                {"result", zrqn_test::string_at(request, "method")},
                                                {"id", request.as_object().at("id")}}) +
                  "\n"
            : answer;
    co_await zrqn_test::send(stream, reply);
  });
}

TEST_F(SecureTransport, EndpointsThatAreNoUnixSocketGetNoHandshake) {
  auto first_line = std::make_shared<std::string>();
  auto tcp = plain_server(
      [&](auto handler) { return test_support::StreamServer::tcp(io_, std::move(handler)); },
      first_line);
  EXPECT_EQ(call_text(call_secure(AtomicClient::tcp("127.0.0.1", tcp->port()))), "\"m\"");
  // rfind with position 0 tests for a prefix. The first bytes on the wire being the JSON-RPC
  // request itself is the proof that no handshake came before it.
  EXPECT_EQ(first_line->rfind(R"({"jsonrpc":"2.0","method":"m")", 0), 0u) << *first_line;

  // Abstract names live in a namespace shared by the processes on the machine, so the temp
  // directory cannot keep them apart and the name itself must be unique.
  const auto name = test_support::unique_abstract_name();
  auto abstract = plain_server(
      [&](auto handler) {
        return test_support::StreamServer::abstract(io_, name, std::move(handler));
      },
      first_line);
  EXPECT_EQ(call_text(call_secure(
                AtomicClient::from_endpoint(types::AbstractSocket{base::SharedText(name)}))),
            "\"m\"");
  EXPECT_EQ(first_line->rfind(R"({"jsonrpc":"2.0","method":"m")", 0), 0u) << *first_line;
}

TEST_F(SecureTransport, UnreadableAnswerIsAConnectionFailure) {
  auto first_line = std::make_shared<std::string>();
  auto tcp = plain_server(
      [&](auto handler) { return test_support::StreamServer::tcp(io_, std::move(handler)); },
      first_line, "this is no JSON-RPC\n");
  const auto client = AtomicClient::tcp("127.0.0.1", tcp->port());
  const auto secure = call_secure(client);
  ASSERT_FALSE(secure);
  // The connection worked and a line came back, yet a reply that cannot be parsed is reported in
  // the same category as a failed connection.
  ASSERT_TRUE(std::holds_alternative<ipc::IpcError::ConnectionFailed>(secure.error().detail));
  EXPECT_EQ(
      secure.error().message(),
      fmt::format("connection failed to tcp://127.0.0.1:{}: Failed to parse JSON-RPC response",
                  tcp->port()));
}

TEST_F(SecureTransport, StrictSocketGetsTheConsumerHandshakeThenPlainLines) {
  const auto path = dir_.file("ferrox-fam.sock");
  env_.set("FERROX_UDS_REQUIRE_ZRQN", "1");
  // The security socket is the very path being called, and together with the strict flag this
  // selects the consumer handshake.
  env_.set("HALVEX_SECURITY_SOCKET", path);
  // The peer below uses the seed without the space and newline, so verification succeeds only if
  // the client strips them.
  env_.set("FAMILY_SEED", " the-family-seed\n");
  // The optional stays empty until the peer has finished, which tells "not done yet" apart from a
  // finished log. The shared pointer keeps it alive for both the handler and the test.
  auto peer_log = std::make_shared<std::optional<zrqn_test::ConsumerPeerLog>>();
  auto server = test_support::StreamServer::unix_path(
      io_, path, [peer_log](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        Bytes challenge = zrqn_test::counting_bytes(32, 1);
        std::string seed = "the-family-seed";
        *peer_log =
            co_await zrqn_test::consumer_peer(stream, std::move(challenge), std::move(seed));
      });
  EXPECT_EQ(call_text(call_secure(AtomicClient::unix(path))), "\"consumer-ok\"");
  // The client can have its answer before the handler has stored its log, so the server side gets
  // time to finish before the log is read.
  settle([&] { return peer_log->has_value(); });
  ASSERT_TRUE(peer_log->has_value());
  EXPECT_TRUE((*peer_log)->verified);
  // The request parses as JSON straight from the peer's log: after the consumer handshake it
  // travels as an ordinary line.
  EXPECT_EQ(zrqn_test::string_at(zrqn_test::json_of((*peer_log)->request), "method"), "m");
}

TEST_F(SecureTransport, EncryptedCallThroughTheSecurityVantle) {
  // The vantle is told to hand out this fixed secret, so both ends hold the same handshake key
  // without a real key agreement. The two byte runs start at different values, so mixing them up
  // would show.
  const Bytes shared = zrqn_test::counting_bytes(32, 0x30);
  const Bytes server_nonce = zrqn_test::counting_bytes(32, 0x90);
  const auto vantle_path = dir_.file("ferrox.sock");
  env_.set("HALVEX_SECURITY_SOCKET", vantle_path);
  auto vantle = zrqn_test::serve_security_vantle(
      io_, vantle_path, zrqn_test::SecurityVantle::agreeing(zrqn_test::hex(shared)));

  zrqn_test::PeerPlan plan;
  // The nonce is given twice: here as the answer the client reads, and below in the plan for the
  // peer's own use. The two must be equal, or the sides derive different session keys and cannot
  // open each other's frames.
  plan.negotiate_answer = zrqn_test::negotiate_answer_line(
      {{"cipher", "chacha20-poly1305"}, {"server_nonce", zrqn_test::base64(server_nonce)}});
  // emplace() first creates the array inside the optional, and the copy then fills it with the 32
  // shared bytes.
  std::copy(shared.begin(), shared.end(), plan.handshake_key.emplace().begin());
  plan.server_nonce = server_nonce;
  auto peer_log = std::make_shared<std::optional<zrqn_test::PeerLog>>();
  const auto path = dir_.file("lyrion.sock");
  // The plan is captured by value, so the handler has its own copy; the log is shared because the
  // test reads it afterwards.
  auto peer = test_support::StreamServer::unix_path(
      io_, path, [peer_log, plan](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        *peer_log = co_await zrqn_test::zrqn_peer(stream, plan);
      });

  EXPECT_EQ(call_text(call_secure(AtomicClient::unix(path))), R"({"served":"m","encrypted":true})");
  settle([&] { return peer_log->has_value(); });
  ASSERT_TRUE(peer_log->has_value());
  EXPECT_EQ(zrqn_test::string_at(zrqn_test::json_of((*peer_log)->request), "method"), "m");
  // The frame adds 32 bytes to the JSON text: 4 for the length, 12 for the nonce and 16 for the
  // tag. A 60-byte request would travel as 92 bytes.
  EXPECT_EQ((*peer_log)->request_frame_bytes, (*peer_log)->request.size() + 32);
}

TEST_F(SecureTransport, FailuresBeforeTheRequestLeftAreMarkedUndelivered) {
  const auto path = dir_.file("peer.sock");
  auto first_line = std::make_shared<std::string>();
  auto server = plain_server(
      [&](auto handler) {
        return test_support::StreamServer::unix_path(io_, path, std::move(handler));
      },
      first_line);

  const auto missing = dir_.file("missing.sock");
  auto not_connected = send_secure(missing);
  ASSERT_FALSE(not_connected.ok);
  EXPECT_EQ(not_connected.chain.at(0), "ZRQN: failed to connect to Unix socket: " + missing);
  // Two links: the failed step with its path, then the underlying connect error, whose text is
  // left unchecked.
  EXPECT_EQ(not_connected.chain.size(), 2u);
  EXPECT_TRUE(not_connected.undelivered);

  // No security vantle anywhere: the handshake cannot start, and nothing is sent.
  auto no_vantle = send_secure(path);
  ASSERT_FALSE(no_vantle.ok);
  // The peer accepts connections here, so the chain is about the handshake and not about
  // connecting. The socket directory holds no security vantle, and the variables that could name
  // one were cleared by the fixture.
  EXPECT_EQ(no_vantle.chain,
            (std::vector<std::string>{"ZRQN handshake failed for " + path,
                                      "security provider socket not found for ZRQN delegation"}));
  EXPECT_TRUE(no_vantle.undelivered);

  // A strict socket without a family seed.
  env_.set("FERROX_UDS_REQUIRE_ZRQN", " 1 ");
  // Naming the path in this variable makes it the security socket, so the same path that just
  // failed in the ordinary handshake now takes the consumer one. The padded " 1 " must still count
  // as on.
  env_.set("FERROX_SOCKET", path);
  auto no_seed = send_secure(path);
  ASSERT_FALSE(no_seed.ok);
  EXPECT_EQ(no_seed.chain,
            (std::vector<std::string>{
                "ZRQN consumer handshake failed for " + path,
                "FAMILY_SEED not available — cannot perform ZRQN consumer handshake"}));
  EXPECT_TRUE(no_seed.undelivered);
}

TEST_F(SecureTransport, RefusedHandshakeIsUndelivered) {
  const auto vantle_path = dir_.file("ferrox.sock");
  env_.set("HALVEX_SECURITY_SOCKET", vantle_path);
  // A working vantle is provided so that the peer's refusal is the one thing that can stop the
  // handshake.
  auto vantle = zrqn_test::serve_security_vantle(
      io_, vantle_path,
      zrqn_test::SecurityVantle::agreeing(zrqn_test::hex(zrqn_test::counting_bytes(32, 0))));
  zrqn_test::PeerPlan plan;
  // The peer turns the client down at the hello, and this reason must reach the end of the error
  // chain unchanged.
  plan.refuse_hello = "family_verification";
  const auto path = dir_.file("peer.sock");
  auto peer = test_support::StreamServer::unix_path(
      io_, path, [plan](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        co_await zrqn_test::zrqn_peer(stream, plan);
      });
  auto refused = send_secure(path);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.chain, (std::vector<std::string>{
                               "ZRQN handshake failed for " + path,
                               "ZRQN protocol error: handshake rejected: family_verification"}));
  EXPECT_TRUE(refused.undelivered);
}

// The encrypted exchange against a peer that opens the request frame and then sends whatever the
// case prescribes.
class EncryptedExchange : public ::testing::Test {
 protected:
  // The directions get byte runs that do not overlap, 0x10 to 0x2F and 0x70 to 0x8F, so using the
  // wrong key cannot go unnoticed.
  EncryptedExchange() {
    keys_.client_to_server = key(0x10);
    keys_.server_to_client = key(0x70);
  }

  static SessionKey key(std::uint8_t start) {
    SessionKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
    return k;
  }

  // Returns the whole frame with its length field in front, ready to be sent as it is. The key is
  // a parameter so that a case can seal with the wrong direction's key.
  std::string sealed(const SessionKey& with, std::string_view plaintext) {
    auto frame = encrypt_frame(with, zrqn_test::bytes_of(plaintext));
    return std::string(frame->begin(), frame->end());
  }

  // Both fields keep these defaults if no complete frame arrives; if one arrives but cannot be
  // opened, only the request stays empty.
  struct PeerSeen {
    std::size_t frame_bytes = 0;
    std::string request;
  };

  // `reply` is sent after the request frame; the peer then keeps the connection open until we
  // close it, unless `close_after` says otherwise.
  std::tuple<SendOutcome, PeerSeen> exchange(std::string reply, bool close_after = false) {
    // A connected pair needs no path, listener or handshake, so the exchange starts directly at
    // the first frame.
    asio::local::stream_protocol::socket ours(io_), theirs(io_);
    asio::local::connect_pair(ours, theirs);
    auto client = [](ipc::IpcStream stream, SessionKeys keys) -> asio::awaitable<SendOutcome> {
      auto request = types::JsonRpcRequest::make(base::SharedText("frame.test"),
                                                 boost::json::object{{"a", 1}});
      // A send that waits for more than the peer will ever send shows up as "hung".
      auto sent = co_await base::with_deadline(
          encrypted_frame_exchange(std::move(stream), std::move(keys), std::move(request)),
          std::chrono::seconds(20));
      // There are two layers of result: the outer one fails when the deadline passes, the inner
      // one holds how the exchange itself ended.
      if (!sent) {
        SendOutcome hung;
        hung.chain = {"hung"};
        co_return hung;
      }
      co_return outcome_of(*sent);
    };
    auto peer = [](ipc::IpcStream stream, SessionKeys keys, std::string reply,
                   bool close_after) -> asio::awaitable<PeerSeen> {
      PeerSeen seen;
      auto body = co_await read_frame_body(*stream.unix_socket());
      if (!body) co_return seen;
      // read_frame_body returns the body without its length field, so those bytes are added back
      // to give the size on the wire.
      seen.frame_bytes = body->size() + kFrameLengthBytes;
      auto opened = decrypt_frame(keys.client_to_server, *body);
      // If the request does not open, the reply is still sent, and the empty text makes the test's
      // own comparison fail.
      if (opened) seen.request.assign(opened->begin(), opened->end());
      co_await zrqn_test::send(stream, reply);
      // Draining keeps the connection open until the client closes it. Closing early would end the
      // client's read with an error and hide a client that waits for bytes it should not need.
      if (!close_after) co_await zrqn_test::drain(stream);
      co_return seen;
    };
    // Both sides must run together, since each waits for the other's bytes. The keys are copied
    // into each coroutine, and the client's outcome comes first in the tuple.
    return zrqn_test::run_both(
        io_, client(ipc::IpcStream(std::move(ours)), keys_),
        peer(ipc::IpcStream(std::move(theirs)), keys_, std::move(reply), close_after));
  }

  asio::io_context io_;
  SessionKeys keys_;
};

TEST_F(EncryptedExchange, RequestAndResponseTravelAsFrames) {
  auto [sent, seen] =
      exchange(sealed(keys_.server_to_client, R"({"jsonrpc":"2.0","result":{"ok":1},"id":"x"})"));
  ASSERT_TRUE(sent.ok) << fmt::format("{}", fmt::join(sent.chain, ": "));
  EXPECT_EQ(sent.result, R"({"ok":1})");
  // The comparison stops at the id, because its value is generated by JsonRpcRequest::make and not
  // known here.
  EXPECT_EQ(
      seen.request.rfind(R"({"jsonrpc":"2.0","method":"frame.test","params":{"a":1},"id":)", 0), 0u)
      << seen.request;
  EXPECT_EQ(seen.frame_bytes, seen.request.size() + 32);
}

// Builds the 4-byte length header, highest byte first: 100 becomes 00 00 00 64 and 16'777'217
// becomes 01 00 00 01.
std::string length_field(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

TEST_F(EncryptedExchange, BadResponses) {
  const std::string good = sealed(keys_.server_to_client, R"({"jsonrpc":"2.0","result":1,"id":1})");
  std::string tampered = good;
  // Flips the lowest bit of the last byte, which belongs to the tag; the ciphertext itself stays
  // intact.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  // `chain` lists the leading messages that must match; the actual chain may go on with further
  // causes. In the plain JSON case the characters `{"js` are read as a length: 7B 22 6A 73 is
  // 2065853043, far above the cap.
  const struct {
    std::string name;
    std::string reply;
    bool close_after;
    std::vector<std::string> chain;
  } cases[] = {
      {"length above the cap, no body",
       length_field(16'777'217),
       false,
       {"Response frame too large: 16777217 bytes"}},
      {"plain JSON line",
       "{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":1}\n",
       false,
       {"Response frame too large: 2065853043 bytes"}},
      {"body shorter than nonce and tag",
       length_field(5) + "abcde",
       false,
       {"decrypt_frame failed", "frame too short (need at least 12B nonce + 16B tag)"}},
      {"tampered",
       tampered,
       false,
       {"decrypt_frame failed", "decryption failed (invalid key or corrupted frame)"}},
      {"sealed with our own direction's key",
       sealed(keys_.client_to_server, R"({"jsonrpc":"2.0","result":1,"id":1})"),
       false,
       {"decrypt_frame failed", "decryption failed (invalid key or corrupted frame)"}},
      {"plaintext is no response",
       sealed(keys_.server_to_client, R"({"jsonrpc":"2.0","id":1} x)"),
       false,
       {"Failed to parse decrypted JSON-RPC response"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sent, seen] = exchange(c.reply, c.close_after);
    ASSERT_FALSE(sent.ok);
    ASSERT_GE(sent.chain.size(), c.chain.size());
    for (std::size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(sent.chain[i], c.chain[i]);
    // A refused length has no deeper cause, so the chain must end there. The parse failure also
    // lists one message but may carry the parser's own error behind it.
    if (c.chain.size() == 1 && c.chain[0].starts_with("Response")) {
      EXPECT_EQ(sent.chain.size(), 1u);
    }
    // The request was on its way: no retry may follow.
    EXPECT_FALSE(sent.undelivered);
  }
}

TEST_F(EncryptedExchange, StreamEndingEarly) {
  // The first case has two of the four header bytes, the second announces 100 body bytes and
  // delivers 10. Each must be reported as the step that was being read.
  const struct {
    std::string name;
    std::string reply;
    std::string failure;
  } cases[] = {
      {"half a length field", std::string("\0\0", 2), "Failed to read response frame length"},
      {"body cut short", length_field(100) + std::string(10, 'b'),
       "Failed to read response frame payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer has to close here: with the connection left open the client would keep waiting for
    // the missing bytes until the deadline.
    auto [sent, seen] = exchange(c.reply, /*close_after=*/true);
    ASSERT_FALSE(sent.ok);
    // The failed step plus the underlying read error.
    ASSERT_EQ(sent.chain.size(), 2u);
    EXPECT_EQ(sent.chain[0], c.failure);
  }
}

TEST_F(EncryptedExchange, LengthAtTheCapIsRead) {
  std::string reply = length_field(16'777'216);
  // Adds a full 16 MiB body behind the 4 header bytes, 16'777'220 bytes in total. The filler is no
  // valid ciphertext, so decryption is bound to fail.
  reply.resize(reply.size() + 16'777'216, 'z');
  auto [sent, seen] = exchange(std::move(reply));
  ASSERT_FALSE(sent.ok);
  // Getting as far as decryption shows that the length was accepted and the body read in full. One
  // byte more is refused by its length in BadResponses.
  EXPECT_EQ(sent.chain.at(0), "decrypt_frame failed");
}

}  // namespace
}  // namespace halvex::core::secure_channel
