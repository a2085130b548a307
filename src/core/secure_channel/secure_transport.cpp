#include "core/secure_channel/internal/secure_transport.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/secure_channel/internal/atomic_transport.hpp"
#include "core/secure_channel/internal/consumer.hpp"
#include "core/secure_channel/zrqn_client.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "core/secure_channel/zrqn_constants.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;
using base::ErrorChain;
using base::Result;

// How long the peer may take, once the request frame is written, to begin its answer.
constexpr std::chrono::seconds kEncryptedResponseTimeout{30};

// A handshake's failure as the cause beneath the transport's message; an I/O failure keeps its
// error code for callers that look at the kind.
ErrorChain from_zrqn(const ZrqnError& error) {
  if (error.kind() == ZrqnError::Kind::Io)
    return ErrorChain::from_io(error.io_error(), error.message());
  return ErrorChain::because(error.message());
}

// The whole exchange on an encrypted connection, which the caller closes afterwards.
asio::awaitable<Result<types::JsonRpcResponse>> exchange_frames(
    ipc::IpcStream& stream, const SessionKeys& keys, const types::JsonRpcRequest& request) {
  const auto log = base::module_logger(base::log_targets::kAtomicClientAtomicTransport);

  auto text = ipc::serialize_request(request);
  if (!text) {
    co_return std::move(text.error()).context("Failed to serialize JSON-RPC request").undelivered();
  }
  const auto plaintext =
      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto frame = encrypt_frame(keys.client_to_server, plaintext);
  if (!frame) {
    co_return ErrorChain::because(std::string(message(frame.error())))
        .context("encrypt_frame failed")
        .undelivered();
  }
  log->trace("Sending encrypted JSON-RPC frame ({} bytes)", frame->size());

  const std::array<asio::const_buffer, 1> buffers = {asio::buffer(*frame)};
  const auto written = co_await stream.write_all(buffers);
  if (written.error) {
    auto error = ErrorChain::from_io(written.error);
    // Nothing of the frame reached the connection: the peer cannot have acted on it.
    if (written.written == 0) co_return std::move(error).undelivered();
    co_return error;
  }

  std::array<std::uint8_t, kFrameLengthBytes> header{};
  auto header_read = co_await base::with_deadline(stream.read_exactly(asio::buffer(header)),
                                                  kEncryptedResponseTimeout);
  if (!header_read) co_return ErrorChain::because("Timeout reading encrypted response");
  if (const auto& ec = *header_read) {
    co_return ErrorChain::from_io(ec).context("Failed to read response frame length");
  }

  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Refused before a byte of the body is read or a buffer for it is made.
  if (length > kMaxFrameBodyBytes) {
    co_return ErrorChain::because(fmt::format("Response frame too large: {} bytes", length));
  }
  std::vector<std::uint8_t> body(length);
  if (const auto ec = co_await stream.read_exactly(asio::buffer(body))) {
    co_return ErrorChain::from_io(ec).context("Failed to read response frame payload");
  }

  auto opened = decrypt_frame(keys.server_to_client, body);
  if (!opened) {
    co_return ErrorChain::because(std::string(message(opened.error())))
        .context("decrypt_frame failed");
  }
  log->trace("Received encrypted JSON-RPC response ({} bytes plaintext)", opened->size());

  auto response = types::JsonRpcResponse::deserialize(*opened, types::NullResult::kKept);
  if (!response) {
    co_return ErrorChain::from_json(std::move(response.error().message))
        .context("Failed to parse decrypted JSON-RPC response");
  }
  co_return std::move(*response);
}

}  // namespace

boost::asio::awaitable<CallResult> AtomicClient::call_secure(std::string method,
                                                             boost::json::value params) const {
  co_return co_await detail::run_call(*this, std::move(method), std::move(params),
                                      &atomic_transport_send_secure,
                                      detail::JsonFailures::AsConnectionFailed);
}

boost::asio::awaitable<base::Result<types::JsonRpcResponse>> atomic_transport_send_secure(
    types::TransportEndpoint endpoint, types::JsonRpcRequest request) {
  const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address);
  if (unix_socket == nullptr) {
    co_return co_await atomic_transport_send(std::move(endpoint), std::move(request));
  }
  const std::string path = unix_socket->path;
  const std::string shown_path = base::utf8_lossy(path);

  // Every failure up to the end of the handshake leaves the request unsent, which lets a caller
  // that is allowed to fall back know that a plain attempt cannot make the peer act twice.
  auto connected = co_await ipc::connect_unix_socket(std::move(endpoint));
  if (!connected) {
    co_return std::move(connected.error())
        .context(fmt::format("ZRQN: failed to connect to Unix socket: {}", shown_path))
        .undelivered();
  }

  if (socket_requires_zrqn(path)) {
    auto handshaken = co_await consumer_handshake(std::move(*connected));
    if (!handshaken) {
      co_return handshake_failure(fmt::format("ZRQN consumer handshake failed for {}", shown_path),
                                  handshaken.error(), from_zrqn(handshaken.error()))
          .undelivered();
    }
    co_return co_await atomic_rpc_exchange(std::move(*handshaken), std::move(request));
  }

  auto outcome = co_await zrqn_client_handshake(std::move(*connected));
  if (!outcome) {
    co_return handshake_failure(fmt::format("ZRQN handshake failed for {}", shown_path),
                                outcome.error(), from_zrqn(outcome.error()))
        .undelivered();
  }
  if (!outcome->keys) {
    co_return co_await atomic_rpc_exchange(std::move(outcome->stream), std::move(request));
  }
  auto keys = std::move(*outcome->keys);
  outcome->keys.reset();
  co_return co_await encrypted_frame_exchange(std::move(outcome->stream), std::move(keys),
                                              std::move(request));
}

boost::asio::awaitable<base::Result<types::JsonRpcResponse>> encrypted_frame_exchange(
    ipc::IpcStream stream, SessionKeys keys, types::JsonRpcRequest request) {
  auto response = co_await exchange_frames(stream, keys, request);
  // The exchange is over either way: the peer sees the end of the request side, then the close.
  if (auto* unix_socket = stream.unix_socket()) {
    boost::system::error_code ignored;
    unix_socket->shutdown(asio::socket_base::shutdown_send, ignored);
  } else if (auto* tcp_socket = stream.tcp_socket()) {
    boost::system::error_code ignored;
    tcp_socket->shutdown(asio::socket_base::shutdown_send, ignored);
  }
  stream.close();
  co_return response;
}

}  // namespace halvex::core::secure_channel
