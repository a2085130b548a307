/*
 * Runs the server's connection code against a peer the test controls: the plain line loop, the
 * switch to encrypted frames, and the encrypted loop by itself. Each test starts a connection
 * through the harness, writes lines or frames, reads the replies, and then checks the outcome, the
 * captured log or the server's session map. A frame is a four-byte big-endian length followed by a
 * sealed body, with a separate key for each direction, so the frame helpers take the key from
 * their caller. The first test gets its keys from a handshake; the tests that begin inside the
 * encrypted loop use fixed keys on both sides.
 */
#include "servers/neural_api_server/connection/session_loop.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "core/secure_channel/session_frames.hpp"
#include "core/secure_channel/zrqn_client.hpp"
#include "servers/neural_api_server/connection/connection.hpp"
#include "servers/neural_api_server/connection_harness.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/request_id_forms.hpp"
#include "support/standin_process.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
namespace sc = core::secure_channel;
using test_harness::logged;
using test_harness::PeerEnd;
using test_harness::ServerHarness;
using namespace std::chrono_literals;

// The method does not exist, so the answer is an error that still carries the id, which is the
// part the callers compare. No newline is added: callers on a plain connection append one, while a
// frame needs none.
std::string request_text(int id) {
  return R"({"jsonrpc":"2.0","method":"no_such_method","id":)" + std::to_string(id) + "}";
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The encrypted frame is sent as it comes, with its length already in front. ASSERT_TRUE returns
// from this helper only, so after a failed encryption the calling test still runs on and fails at
// its next read.
void send_frame(PeerEnd& peer, const sc::SessionKey& key, std::string_view plaintext) {
  auto frame = sc::encrypt_frame(key, bytes_of(plaintext));
  ASSERT_TRUE(frame.has_value());
  peer.send_bytes(*frame);
}

// The next frame from the server, opened with `key`, as its text; none when the server closed.
std::optional<std::string> read_frame_text(PeerEnd& peer, const sc::SessionKey& key) {
  const auto header = peer.read_exact(4);
  if (!header) return std::nullopt;
  // Read as unsigned, because a plain char of 0x80 or more could be negative and spoil the sum.
  // The bytes 00 00 01 02 give 256 + 2 = 258.
  const auto* h = reinterpret_cast<const unsigned char*>(header->data());
  const std::size_t length = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) |
                             (std::size_t{h[2]} << 8) | std::size_t{h[3]};
  const auto body = peer.read_exact(length);
  if (!body) return std::nullopt;
  // Only the body is opened, without its length. A body that does not open gives none, just as a
  // closed connection does, so a caller cannot tell the two apart.
  auto plaintext = sc::decrypt_frame(key, bytes_of(*body));
  if (!plaintext) return std::nullopt;
  return std::string(plaintext->begin(), plaintext->end());
}

// The same, read as JSON; none when it is not.
std::optional<boost::json::value> read_frame(PeerEnd& peer, const sc::SessionKey& key) {
  const auto text = read_frame_text(peer, key);
  if (!text) return std::nullopt;
  auto value = json::read(*text);
  if (!value) return std::nullopt;
  return *value;
}

// The two directions differ, so a frame sealed with the wrong one cannot pass unnoticed. Each call
// returns equal keys, which lets the server side and the test call it separately.
sc::SessionKeys test_keys() {
  sc::SessionKeys keys;
  keys.client_to_server.fill(0x11);
  keys.server_to_client.fill(0x22);
  return keys;
}

// Enters the encrypted loop directly, with no handshake or negotiation before it. The connection
// is a local of this coroutine, and awaiting the loop here keeps it alive until the loop has
// ended.
asio::awaitable<base::Result<void>> encrypted_only(ServerHandle server,
                                                   core::ipc::IpcStream stream) {
  BufferedConnection connection(std::move(stream));
  auto serving = serve_encrypted_session(connection, std::move(server), test_keys(),
                                         core::method_gate::CallerOrigin::Loopback);
  co_return co_await std::move(serving);
}

// Starts where a finished handshake would leave the connection, although none took place. The
// session map therefore holds only what a test puts there.
asio::awaitable<base::Result<void>> after_handshake(ServerHandle server,
                                                    core::ipc::IpcStream stream) {
  BufferedConnection connection(std::move(stream));
  auto serving = serve_after_handshake(connection, std::move(server),
                                       core::method_gate::CallerOrigin::Loopback);
  co_return co_await std::move(serving);
}

class SessionLoopTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the harness directory exists by now, but these
  // settings reach only code that reads the environment later than the harness's construction.
  SessionLoopTest() {
    env_.unset("FAMILY_ID");
    env_.unset("HALVEX_FAMILY_ID");
    env_.unset("HALVEX_SECURITY_SOCKET");
    env_.unset("SECURITY_PROVIDER_SOCKET");
    env_.unset("HALVEX_SECURITY_PROVIDER");
    env_.unset("XDG_RUNTIME_DIR");
    env_.unset("FERROX_UDS_REQUIRE_ZRQN");
    env_.unset("ZRQN_STRICT_MODE");
    env_.set("HALVEX_SOCKET_DIR", harness_.dir().path().string());
  }
  // The order matters: the log capture is in place before the harness is built and, as members are
  // destroyed in reverse, outlives it.
  test_env::EnvScope env_;
  test_logs::LogCapture logs_{std::string(base::log_targets::kNeuralApiServerConnection)};
  ServerHarness harness_;
};

TEST_F(SessionLoopTest, RelayedHandshakeNegotiatesEncryptedFramesBothWays) {
  const auto socket = harness_.dir().file("ferrox.sock");
  auto ferrox = test_support::start_standin("ferrox", socket);
  env_.set("FAMILY_ID", "fam");
  env_.set("HALVEX_SECURITY_SOCKET", socket);

  auto peer = harness_.start([](ServerHandle server, core::ipc::IpcStream stream) {
    return handle_connection(std::move(server), std::move(stream), true);
  });
  peer.send(std::string("\xEC\x01", 2));

  // The client side of the channel: handshake through the same security vantle, then Phase 3.
  asio::io_context client_io;
  asio::local::stream_protocol::socket client_socket(client_io);
  // The descriptor moves into an asio socket because the handshake takes a stream; `peer` is not
  // used after this.
  client_socket.assign(asio::local::stream_protocol(), peer.release());
  auto handshake = sc::zrqn_client_handshake(core::ipc::IpcStream(std::move(client_socket)));
  auto opened = test_support::run(client_io, std::move(handshake));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_TRUE(opened->encrypted());
  const sc::SessionKeys keys = *opened->keys;
  // Takes the descriptor back out of the stream, so that the frame helpers can work on the same
  // connection.
  PeerEnd client(opened->stream.unix_socket()->release());

  // The second round shows that the loop reads on after an answer and that the same keys still
  // hold.
  for (int id : {1, 2}) {
    send_frame(client, keys.client_to_server, request_text(id));
    const auto reply = read_frame(client, keys.server_to_client);
    ASSERT_TRUE(reply.has_value()) << id;
    EXPECT_EQ(reply->at("id"), id);
  }
  // A frame sealed in the wrong direction does not open: the connection ends.
  send_frame(client, keys.server_to_client, request_text(3));
  // A frame that does not open gets no error reply, only a close, and the loop still reports
  // success.
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_TRUE(harness_.outcome().has_value());

  const auto sessions = harness_.server()->zrqn_sessions.read([](const ZrqnSessionMap& map) {
    std::vector<ZrqnSession> out;
    for (const auto& [id, session] : map) out.push_back(session);
    return out;
  });
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].cipher_active);
  EXPECT_TRUE(sessions[0].handshake_key.has_value());
  ASSERT_TRUE(sessions[0].session_keys.has_value());
  EXPECT_EQ(sessions[0].session_keys->client_to_server, keys.client_to_server);
  // A missing nonce becomes an empty string and fails the size check, instead of an empty optional
  // being read.
  EXPECT_EQ(sessions[0].server_nonce.value_or("").size(), 44u);
  const auto lines = logs_.lines();
  EXPECT_TRUE(logged(lines, "Phase 3 negotiate succeeded — switching to encrypted framing"));
  EXPECT_TRUE(logged(lines, "[REDACTED]"));
}

TEST_F(SessionLoopTest, FailedNegotiationIsAnsweredAndTheConnectionStaysInTheClear) {
  struct Case {
    // Spliced in right after the id, hence the leading comma; an empty string leaves the request
    // without params.
    std::string params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "zrqn.negotiate requires 'session_id' parameter"},
      {R"(,"params":{"session_id":5})", "zrqn.negotiate requires 'session_id' parameter"},
      {R"(,"params":{"session_id":"abc"})", "Unknown session_id: abc"},
  };
  for (const auto& c : cases) {
    auto client = harness_.start(after_handshake);
    // Both lines go out in one write. The answer to the second, read as a plain line, proves that
    // the refusal neither closed the connection nor changed its framing.
    client.send(R"({"jsonrpc":"2.0","method":"zrqn.negotiate","id":9)" + c.params + "}\n" +
                request_text(10) + "\n");
    EXPECT_EQ(client.read_line(), R"({"error":{"code":-32602,"message":")" + c.message +
                                      R"("},"id":9,"jsonrpc":"2.0"})");
    EXPECT_EQ(json::read(*client.read_line())->at("id"), 10);
    client.finish_sending();
    EXPECT_TRUE(harness_.outcome().has_value());
  }
}

TEST_F(SessionLoopTest, NullCipherNegotiationKeepsPlainLines) {
  // Plants a session with a handshake key under the id the request names, since an unknown id
  // would be refused.
  harness_.server()->zrqn_sessions.write([](ZrqnSessionMap& map) {
    ZrqnSession session;
    session.session_id = "s1";
    session.handshake_key.emplace();
    session.handshake_key->fill(7);
    map.insert_or_assign("s1", session);
  });
  auto client = harness_.start(after_handshake);
  client.send(
      R"({"jsonrpc":"2.0","method":"zrqn.negotiate","params":{"session_id":"s1","preferred_cipher":"aes-gcm"},"id":1})"
      "\n" +
      request_text(2) + "\n");
  const auto negotiated = json::read(*client.read_line());
  ASSERT_TRUE(negotiated.has_value());
  // The client asked for aes-gcm and is told "null", so the next request, already sent as a line,
  // must be answered as a line.
  EXPECT_EQ(negotiated->at("result").at("cipher"), "null");
  EXPECT_EQ(negotiated->at("id"), 1);
  EXPECT_EQ(json::read(*client.read_line())->at("id"), 2);
  client.finish_sending();
  EXPECT_TRUE(harness_.outcome().has_value());
}

TEST_F(SessionLoopTest, EncryptedLoopDropsFramesItCannotTake) {
  struct Case {
    std::string header;
    std::string log_text;
  };
  // The lengths are given because the headers contain zero bytes, at which a plain C string would
  // end. The first announces 0x01000001 = 16777217 bytes, one more than 2^24. The second announces
  // none, less than the 12 + 16 = 28 a sealed body needs.
  const std::vector<Case> cases = {
      {std::string("\x01\x00\x00\x01", 4), "frame_len=16777217"},
      {std::string("\x00\x00\x00\x00", 4),
       "Decryption failed: frame too short (need at least 12B nonce + 16B tag) — dropping "
       "connection"},
  };
  for (const auto& c : cases) {
    auto client = harness_.start(encrypted_only);
    // A good frame first: the loop answers it and reads on.
    send_frame(client, test_keys().client_to_server, request_text(1));
    const auto reply = read_frame(client, test_keys().server_to_client);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->at("id"), 1);
    // Nothing follows the header, so the server has to drop the connection without waiting for a
    // body.
    client.send(c.header);
    EXPECT_TRUE(client.closed_without_data());
    EXPECT_TRUE(harness_.outcome().has_value());
    EXPECT_TRUE(logged(logs_.lines(), c.log_text)) << c.log_text;
  }
}

TEST_F(SessionLoopTest, FrameCutShortEndsTheLoopWithAnError) {
  auto client = harness_.start(encrypted_only);
  // The header promises 0x40 = 64 bytes and only 10 arrive before the end of input. Unlike a
  // dropped frame, this makes the outcome an error.
  client.send(std::string("\x00\x00\x00\x40", 4) + std::string(10, 'x'));
  client.finish_sending();
  EXPECT_FALSE(harness_.outcome().has_value());
}

// Inside encrypted frames every id comes back as its request wrote it, alone or in a batch, as on
// the plain listeners.
TEST_F(SessionLoopTest, EncryptedFramesGiveEachIdBackAsWritten) {
  auto client = harness_.start(encrypted_only);
  const std::string not_found = R"({"error":{"code":-32601,"message":"Method not found: zz_x"},)";
  const auto request = [](std::string_view members) {
    return std::string(R"({"jsonrpc":"2.0","method":"zz_x",)") + std::string(members) + "}";
  };
  const auto reply = [&](std::string_view echoed) {
    return not_found + R"("id":)" + std::string(echoed) + R"(,"jsonrpc":"2.0"})";
  };
  std::string batch = "[";
  std::string batch_reply = "[";
  for (const auto& form : test_support::kRequestIdForms) {
    SCOPED_TRACE(form.members);
    send_frame(client, test_keys().client_to_server, request(form.members));
    const auto got = read_frame_text(client, test_keys().server_to_client);
    ASSERT_TRUE(got.has_value());
    // Compared as text, because parsing both sides could make two spellings of one id look equal.
    EXPECT_EQ(*got, reply(form.echoed));
    EXPECT_TRUE(json::read(*got)) << *got;
    // The batch starts as "[" with size 1, so the first form gets no comma and each later one
    // does. The closing bracket is added when the batch is sent.
    if (batch.size() > 1) {
      batch += ",";
      batch_reply += ",";
    }
    batch += request(form.members);
    batch_reply += reply(form.echoed);
  }
  send_frame(client, test_keys().client_to_server, batch + "]");
  const auto got = read_frame_text(client, test_keys().server_to_client);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, batch_reply + "]");
  EXPECT_TRUE(json::read(*got)) << *got;
}

}  // namespace
}  // namespace halvex::neural_api_server
