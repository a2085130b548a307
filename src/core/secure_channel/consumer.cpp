/*
 * Runs the client's half of the handshake on a connected Unix or TCP stream and gives the same
 * stream back once the server has confirmed. The seed is looked up first, so a missing one ends
 * the attempt before a byte is sent. Two lines are then written and two read in strict
 * alternation, and the first failure ends the exchange with its error. The socket read helper here
 * takes nothing past a newline, so bytes that follow an answer stay in the socket.
 */
#include "core/secure_channel/internal/consumer.hpp"

#include "base/encoding.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/crypto.hpp"
#include "core/secure_channel/handshake_messages.hpp"
#include "host/env_settings.hpp"

#include <boost/asio/buffer.hpp>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;

// The consumer agrees no keys, so its ephemeral value is only random bytes of the usual size.
constexpr std::size_t kEphemeralBytes = 32;
// What the consumer asks for; written with an underscore, unlike the negotiated name.
constexpr std::string_view kConsumerPreferredCipher = "chacha20_poly1305";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The four steps of the handshake on the socket underneath `stream`.
template <class Socket>
asio::awaitable<boost::system::result<void, ZrqnError>> run_handshake(ipc::IpcStream& stream,
                                                                      Socket& socket,
                                                                      std::string_view seed) {
  const auto log = base::module_logger(base::log_targets::kZrqnClientConsumer);

  const auto ephemeral = random_bytes(kEphemeralBytes);
  auto hello =
      write_client_hello_line(ClientHello{.client_ephemeral_pub = base::base64_encode(ephemeral)});
  if (!hello) co_return hello.error();

  LineExactSocket<Socket> line_socket(socket);
  // One reader serves both answers, so bytes buffered behind the ServerHello would be looked at
  // first for the HandshakeComplete. The buffer ends with this coroutine and is not handed on with
  // the stream.
  HandshakeReader<LineExactSocket<Socket>> reader{line_socket, {}};

  if (auto sent = co_await write_handshake_line(stream, *hello); !sent) co_return sent.error();
  log->debug("ZRQN consumer: sent ClientHello");

  auto server_hello = co_await read_server_hello(reader);
  if (!server_hello) co_return server_hello.error();
  log->debug("ZRQN consumer: received ServerHello session_id={}", server_hello->session_id);

  // The challenge travels as base64 text, but the MAC covers the decoded bytes.
  auto challenge = base::base64_decode(server_hello->challenge);
  if (!challenge) {
    co_return ZrqnError::protocol("decode challenge: " + challenge.error().message);
  }
  // The key is the trimmed seed's bytes as they are; nothing else enters the MAC.
  const auto mac = hmac_sha256(bytes_of(base::trim_unicode_white_space(seed)), *challenge);

  auto response = write_challenge_response_line(
      ChallengeResponse{.response = base::base64_encode(mac),
                        .preferred_cipher = std::string(kConsumerPreferredCipher)});
  if (!response) co_return response.error();
  if (auto sent = co_await write_handshake_line(stream, *response); !sent) co_return sent.error();
  log->debug("ZRQN consumer: sent ChallengeResponse");

  auto complete = co_await read_handshake_complete(reader);
  if (!complete) co_return complete.error();
  // Neither member is checked: the server's verification is what counted.
  log->debug("ZRQN consumer: handshake COMPLETE session_id={} cipher={}", complete->session_id,
             complete->cipher);
  co_return boost::system::result<void, ZrqnError>{};
}

}  // namespace

namespace detail {

// Peeks at what the socket holds, then consumes only through the first newline. With "ab\ncd"
// waiting, the peek sees 5 bytes, the newline is at offset 2, so 3 bytes are taken and "cd" stays
// queued. Without a newline everything peeked is taken, and the line goes on in a later call. It
// does not wait: an empty socket gives would_block. The target must have room, because a
// zero-length recv can return 0, which counts as end of stream here.
LineBytes take_line_bytes(int fd, asio::mutable_buffer target) {
  const auto system_error = [](int code) {
    return LineBytes{boost::system::error_code(code, boost::system::system_category()), 0};
  };
  auto* bytes = static_cast<char*>(target.data());
  ssize_t peeked = 0;
  do {
    peeked = ::recv(fd, bytes, target.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (peeked < 0 && errno == EINTR);
  if (peeked < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
    return system_error(errno);
  }
  if (peeked == 0) return {asio::error::eof, 0};
  const void* newline = std::memchr(bytes, '\n', static_cast<std::size_t>(peeked));
  const std::size_t keep =
      newline == nullptr ? static_cast<std::size_t>(peeked)
                         : static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) + 1;
  ssize_t taken = 0;
  do {
    // The peek left these bytes queued, so this reads the same ones again into the same place.
    // That holds as long as nobody else reads the descriptor between the two calls.
    taken = ::recv(fd, bytes, keep, MSG_DONTWAIT);
  } while (taken < 0 && errno == EINTR);
  if (taken < 0) return system_error(errno);
  return {{}, static_cast<std::size_t>(taken)};
}

}  // namespace detail

// The buffer only refers to the line, so the caller has to keep the text alive until the write has
// finished.
asio::awaitable<boost::system::result<void, ZrqnError>> write_handshake_line(
    ipc::IpcStream& stream, std::string_view line) {
  const std::array<asio::const_buffer, 1> buffers = {asio::buffer(line)};
  const auto written = co_await stream.write_all(buffers);
  if (written.error) co_return ZrqnError::io(written.error);
  co_return boost::system::result<void, ZrqnError>{};
}

// The first name that yields a text wins. A blank text ends the search with no seed and does not
// fall through to the next name. The seed is returned untrimmed; run_handshake trims it when it
// computes the MAC.
std::optional<std::string> consumer_family_seed() {
  auto seed = host::env_text("FAMILY_SEED");
  if (!seed) seed = host::env_text("HALVEX_FAMILY_SEED");
  if (!seed) {
    seed = host::env_text("FERROX_FAMILY_SEED");
    if (!seed) return std::nullopt;
    base::module_logger(base::log_targets::kZrqnClientConsumer)
        ->warn("FERROX_FAMILY_SEED is deprecated — use FAMILY_SEED");
  }
  if (base::trim_unicode_white_space(*seed).empty()) return std::nullopt;
  return seed;
}

// Takes the stream over and returns it only on success; after an error the caller does not get it
// back.
asio::awaitable<boost::system::result<ipc::IpcStream, ZrqnError>> consumer_handshake(
    ipc::IpcStream stream) {
  auto seed = consumer_family_seed();
  if (!seed) co_return ZrqnError::no_family_seed();

  boost::system::result<void, ZrqnError> done;
  if (auto* unix_socket = stream.unix_socket()) {
    done = co_await run_handshake(stream, *unix_socket, *seed);
  } else {
    done = co_await run_handshake(stream, *stream.tcp_socket(), *seed);
  }
  // The wipe has to follow the await, since run_handshake works on a view of these bytes, and it
  // precedes the check of the result so that a failed handshake clears them too.
  OPENSSL_cleanse(seed->data(), seed->size());
  if (!done) co_return done.error();
  co_return std::move(stream);
}

}  // namespace halvex::core::secure_channel
