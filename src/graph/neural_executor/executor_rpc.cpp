/*
 * Sends one JSON-RPC request to a socket for a graph node and returns the reply, in sealed frames
 * when a handshake yields session keys and as plain lines otherwise. executor_rpc_call settles the
 * channel before it connects. It then either goes plain at once or tries the handshake, and a
 * failed handshake may be followed by a plain exchange over a second connection. Connecting, and
 * each step of a framed exchange, runs under a deadline of its own, and failures come back as an
 * ErrorChain.
 */
#include "graph/neural_executor/executor_rpc.hpp"

#include "base/asio/deadline.hpp"
#include "base/debug_form.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/delivery.hpp"
#include "core/secure_channel/session_frames.hpp"
#include "core/secure_channel/zrqn_client.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "core/secure_channel/zrqn_constants.hpp"
#include "graph/neural_executor/node_calls.hpp"
#include "host/neural_api_socket.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/errc.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace secure = core::secure_channel;
using base::ErrorChain;
using base::Result;

std::shared_ptr<spdlog::logger> executor_rpc_logger() {
  return base::module_logger(base::log_targets::kExecutorNodeHandlers);
}

// Connects within the connect timeout. `timeout_text` and `failure_text` carry the socket path
// already: the first connection and the one after a failed handshake say which they were.
asio::awaitable<Result<core::ipc::IpcStream>> connect_within(const std::string& socket_path,
                                                             NodePeer peer,
                                                             std::string timeout_text,
                                                             std::string failure_text) {
  auto connecting = core::ipc::connect_unix_socket(
      host::executor_endpoint(socket_path, peer == NodePeer::kOwnServer));
  auto connected = co_await base::with_deadline(std::move(connecting), kExecutorRpcConnectTimeout);
  // There are two layers of result: an empty outer one means the deadline passed, while a
  // connection that failed in time sits in the inner one and gets failure_text below.
  if (!connected) {
    co_return ErrorChain::from_io(make_error_code(boost::system::errc::timed_out),
                                  std::move(timeout_text));
  }
  co_return context_wrap_error(std::move(*connected), std::move(failure_text));
}

asio::awaitable<Result<core::ipc::IpcStream>> connect_first(const std::string& socket_path,
                                                            NodePeer peer) {
  co_return co_await connect_within(
      socket_path, peer,
      fmt::format("Connect timeout ({}) to {}", base::debug_duration(kExecutorRpcConnectTimeout),
                  socket_path),
      fmt::format("Failed to connect to {}", socket_path));
}

// The plain exchange: the request line, one reply line of at most 16 MiB.
asio::awaitable<Result<boost::json::value>> plain_exchange(core::ipc::IpcStream stream,
                                                           std::string request_text,
                                                           std::string socket_path) {
  co_return co_await timed_line_call(std::move(stream), kExecutorRpcReadTimeout,
                                     std::move(request_text), std::move(socket_path));
}

ErrorChain frame_error(secure::FrameCryptoError error) {
  return ErrorChain::because(std::string(secure::message(error)));
}

// One sealed request frame out, one sealed reply frame back, on a connection the caller closes.
asio::awaitable<Result<boost::json::value>> exchange_frames(core::ipc::IpcStream& stream,
                                                            const secure::SessionKeys& keys,
                                                            const std::string& request_text,
                                                            const std::string& socket_path) {
  // A view, not a copy: request_text is held by encrypted_exchange, which stays suspended until
  // this coroutine is done.
  const auto plaintext =
      std::span(reinterpret_cast<const std::uint8_t*>(request_text.data()), request_text.size());
  auto frame = secure::encrypt_frame(keys.client_to_server, plaintext);
  if (!frame) {
    co_return frame_error(frame.error())
        .context(fmt::format("encrypt_frame failed for {}", socket_path));
  }
  const std::array<asio::const_buffer, 1> buffers = {asio::buffer(*frame)};
  // A peer that never takes the request holds the node as surely as one that never answers.
  auto writing = stream.write_all(buffers);
  auto bounded = co_await base::with_deadline(std::move(writing), kExecutorRpcReadTimeout);
  if (!bounded) {
    co_return ErrorChain::from_io(
        make_error_code(boost::system::errc::timed_out),
        fmt::format("Write timeout ({}) to {}", base::debug_duration(kExecutorRpcReadTimeout),
                    socket_path));
  }
  const auto& written = *bounded;
  if (written.error) co_return ErrorChain::from_io(written.error);
  // A write that reports no error yet took no bytes is treated as end of stream; otherwise the
  // code would go on to wait for a reply to a request that was never sent.
  if (written.written == 0) {
    co_return ErrorChain::from_io(asio::error::make_error_code(asio::error::misc_errors::eof));
  }

  const std::string read_timeout = fmt::format(
      "Read timeout ({}) from {}", base::debug_duration(kExecutorRpcReadTimeout), socket_path);
  std::array<std::uint8_t, secure::kFrameLengthBytes> header{};
  // The write, the header and the body each get the full read timeout, so a slow peer can hold
  // this exchange for nearly three times that long before it fails.
  auto header_read = co_await base::with_deadline(stream.read_exactly(asio::buffer(header)),
                                                  kExecutorRpcReadTimeout);
  if (!header_read) {
    co_return ErrorChain::from_io(make_error_code(boost::system::errc::timed_out), read_timeout);
  }
  if (const auto& ec = *header_read) co_return ErrorChain::from_io(ec);

  // The length is big-endian: bytes 00 00 01 2C give 300. Each byte is widened to 32 unsigned bits
  // first, since a bare uint8_t would be promoted to int and a high first byte would shift into
  // its sign bit.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Refused before a byte of the body is read or a buffer for it is made.
  if (length > secure::kMaxFrameBodyBytes) {
    co_return ErrorChain::because(
        fmt::format("Response frame too large from {}: {} bytes", socket_path, length));
  }
  // A length of 0 passes the check above: there is nothing to read, and decrypt_frame is handed an
  // empty body to judge.
  std::vector<std::uint8_t> body(length);
  // A peer that announced a body and then stalls must not hold the node forever either.
  auto body_read = co_await base::with_deadline(stream.read_exactly(asio::buffer(body)),
                                                kExecutorRpcReadTimeout);
  // Added to the timeout and to the read error alike, so that a failure in the body can be told
  // from one in the header, which carries no such context.
  const std::string body_failure =
      fmt::format("Failed to read response frame from {}", socket_path);
  if (!body_read) {
    co_return ErrorChain::from_io(make_error_code(boost::system::errc::timed_out), read_timeout)
        .context(body_failure);
  }
  if (const auto& ec = *body_read) co_return ErrorChain::from_io(ec).context(body_failure);

  // Each direction has its own key: the request was sealed with client_to_server, so the reply has
  // to be opened with this one.
  auto opened = secure::decrypt_frame(keys.server_to_client, body);
  if (!opened) {
    co_return frame_error(opened.error())
        .context(fmt::format("decrypt_frame failed for {}", socket_path));
  }
  const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
  json::ReadOptions options;
  options.max_bytes = secure::kMaxFrameBodyBytes;
  co_return context_invalid_decrypted_json(json::read_document(text, options), socket_path);
}

// Owns the stream for the whole exchange and closes it whether a reply or an error came back, so
// exchange_frames can return early at many points without cleaning up.
asio::awaitable<Result<boost::json::value>> encrypted_exchange(core::ipc::IpcStream stream,
                                                               const secure::SessionKeys& keys,
                                                               std::string request_text,
                                                               std::string socket_path) {
  auto reply = co_await exchange_frames(stream, keys, request_text, socket_path);
  boost::system::error_code ignored;
  // Where there is a Unix socket, its sending side is shut down first; an error from that is
  // dropped because the result is already decided.
  if (auto* socket = stream.unix_socket()) {
    socket->shutdown(asio::socket_base::shutdown_send, ignored);
  }
  stream.close();
  co_return reply;
}

ErrorChain handshake_error(const secure::ZrqnError& error) {
  // Keeps the system error code of an I/O failure in the chain; the other kinds carry only their
  // text.
  if (error.kind() == secure::ZrqnError::Kind::Io) {
    return ErrorChain::from_io(error.io_error(), error.message());
  }
  return ErrorChain::because(error.message());
}

enum class Channel { Plain, Secure };

// Settles the channel while no connection exists yet. A socket that is not family-scoped, or a
// process with no family id configured, gets Plain; past those, a missing security provider means
// Plain too, unless enforcement turns it into an error.
Result<Channel> choose_channel(const std::string& socket_path) {
  if (!secure::is_family_scoped_socket(socket_path) || !secure::family_id_configured()) {
    return Channel::Plain;
  }
  // The handshake finds the provider again on its own; here it only has to exist.
  if (secure::resolve_security_provider_socket()) return Channel::Secure;
  if (secure::zrqn_enforced()) {
    return ErrorChain::because(
        fmt::format("ZRQN enforced but security provider unavailable for {}", socket_path));
  }
  return Channel::Plain;
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions; helpers that take references are awaited on the spot, which keeps those references
// valid.
asio::awaitable<Result<boost::json::value>> executor_rpc_call(std::string socket_path,
                                                              types::JsonRpcRequest request,
                                                              NodePeer peer) {
  // Built once: the cleartext fallback sends the very text the secure attempt would have.
  auto request_text = core::ipc::serialize_request(request);
  if (!request_text) co_return std::move(request_text.error());

  auto channel = choose_channel(socket_path);
  if (!channel) co_return std::move(channel.error());

  auto connected = co_await connect_first(socket_path, peer);
  if (!connected) co_return std::move(connected.error());
  if (*channel == Channel::Plain) {
    co_return co_await plain_exchange(std::move(*connected), std::move(*request_text),
                                      std::move(socket_path));
  }

  executor_rpc_logger()->debug("Executor RPC: ZRQN handshake + Phase 3 for {}", socket_path);
  // The handshake takes the stream over, so after a failure this connection is gone and the
  // fallback needs a new one.
  auto handshaken = co_await secure::zrqn_client_handshake(std::move(*connected));
  if (!handshaken) {
    // The handshake comes before the request: nothing of it has left this process, so cleartext
    // cannot make the peer act twice. Under enforcement nothing goes in the clear at all.
    ErrorChain failure = handshake_error(handshaken.error()).undelivered();
    // Cleartext needs both: enforcement off, and a failure that counts as before delivery. If
    // either is missing, the caller gets the handshake failure itself.
    if (secure::zrqn_enforced() || !core::ipc::failed_before_delivery(failure)) {
      co_return failure;
    }
    executor_rpc_logger()->warn(
        "Executor RPC: ZRQN handshake failed for {}, falling back to cleartext: {}", socket_path,
        failure.message());
    auto reconnected = co_await connect_within(
        socket_path, peer,
        fmt::format("Reconnect timeout ({}) to {}",
                    base::debug_duration(kExecutorRpcConnectTimeout), socket_path),
        fmt::format("Failed to reconnect to {}", socket_path));
    // From here on the caller sees only the reconnect error; the handshake failure that led to it
    // is in the warning above.
    if (!reconnected) co_return std::move(reconnected.error());
    co_return co_await plain_exchange(std::move(*reconnected), std::move(*request_text),
                                      std::move(socket_path));
  }
  // A handshake can succeed without yielding keys; the request then goes as a plain line over the
  // same connection, with no reconnect.
  if (!handshaken->keys) {
    co_return co_await plain_exchange(std::move(handshaken->stream), std::move(*request_text),
                                      std::move(socket_path));
  }
  // The keys are never copied out of the handshake's outcome, which wipes them when it goes
  // away at the end of this call, however the exchange ended.
  co_return co_await encrypted_exchange(std::move(handshaken->stream), *handshaken->keys,
                                        std::move(*request_text), std::move(socket_path));
}

}  // namespace halvex::neural_executor
