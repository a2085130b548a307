#include "core/secure_channel/internal/atomic_transport.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/redact.hpp"
#include "core/secure_channel/internal/consumer.hpp"
#include "core/secure_channel/zrqn_config.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/errc.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <utility>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;
using base::ErrorChain;
using base::Result;

// How long a strict socket may take to accept before its handshake.
constexpr std::chrono::seconds kStrictConnectTimeout{30};

constexpr std::size_t kReadChunkBytes = 8192;
// The longest piece of an unreadable body quoted in the error.
constexpr std::size_t kBodyExcerptBytes = 200;

std::string path_text(const std::string& path) { return base::utf8_lossy(path); }

// The traces of the atomic client's line exchanges.
ipc::LineCallLog atomic_rpc_log() {
  return {base::module_logger(base::log_targets::kAtomicClientAtomicRpc),
          "Sending JSON-RPC request: ", "Received JSON-RPC response: "};
}

// The strict-socket branch: connect within 30 s, the consumer handshake, then plain lines.
asio::awaitable<Result<types::JsonRpcResponse>> send_to_strict_socket(
    types::TransportEndpoint endpoint, std::string path, types::JsonRpcRequest request) {
  const std::string target = endpoint.to_uri();
  auto connected = co_await ipc::connect_with_timeout(kStrictConnectTimeout, std::move(endpoint));
  if (!connected) {
    auto cause = connected.error().io_error() == boost::system::errc::timed_out &&
                         connected.error().chain().size() == 1 &&
                         connected.error().message() == "transport connect timeout"
                     ? ErrorChain::because("Unix connect timeout")
                     : std::move(connected.error())
                           .context(fmt::format("Unix connect: {}", path_text(path)));
    co_return std::move(cause)
        .context(fmt::format("Failed to connect to {}", target))
        .undelivered();
  }
  auto handshaken = co_await consumer_handshake(std::move(*connected));
  if (!handshaken) {
    co_return handshake_failure(
        fmt::format("ZRQN consumer handshake failed for {}", path_text(path)), handshaken.error(),
        ErrorChain::because(handshaken.error().message()))
        .undelivered();
  }
  co_return co_await atomic_rpc_exchange(std::move(*handshaken), std::move(request));
}

// The bytes of `text` up to `limit`, cut back to the last whole UTF-8 character.
std::string_view excerpt(std::string_view text) {
  if (text.size() <= kBodyExcerptBytes) return text;
  std::size_t end = kBodyExcerptBytes;
  // Step back over continuation bytes to the start of the character that straddles the cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Reads the whole HTTP response, line by line, to the end of the stream, which alone says that it
// is whole: a read that fails, a response longer than `max_bytes` and a line that is not UTF-8 fail
// the reading, however much had come, so that no part of a response is taken for all of it.
asio::awaitable<Result<std::string>> read_http_response(ipc::IpcStream& stream,
                                                        std::size_t max_bytes) {
  std::string received;
  std::size_t whole_lines_end = 0;  // the end of the last complete, checked line
  std::array<char, kReadChunkBytes> chunk{};
  const auto fail = [](ErrorChain error) -> Result<std::string> {
    return std::move(error).context("Failed to read HTTP response");
  };
  const auto not_utf8 = [] {
    return ErrorChain::from_io(
        boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence),
        "stream did not contain valid UTF-8");
  };
  for (;;) {
    auto count = co_await stream.read_some(asio::buffer(chunk));
    if (!count) co_return fail(ErrorChain::from_io(count.error()));
    if (*count == 0) break;
    received.append(chunk.data(), *count);
    // Check each line that is now complete.
    for (auto newline = received.find('\n', whole_lines_end); newline != std::string::npos;
         newline = received.find('\n', whole_lines_end)) {
      const std::string_view line(received.data() + whole_lines_end, newline + 1 - whole_lines_end);
      if (!base::is_valid_utf8(line)) co_return fail(not_utf8());
      whole_lines_end = newline + 1;
    }
    if (received.size() > max_bytes) {
      co_return fail(
          ErrorChain::because(fmt::format("HTTP response larger than {} bytes", max_bytes)));
    }
  }
  // The last line, which the end of the stream ended.
  if (whole_lines_end < received.size() &&
      !base::is_valid_utf8(std::string_view(received).substr(whole_lines_end))) {
    co_return fail(not_utf8());
  }
  co_return received;
}

}  // namespace

ErrorChain handshake_failure(std::string label, const ZrqnError& error, ErrorChain cause) {
  if (error.kind() == ZrqnError::Kind::Timeout) {
    return ErrorChain::because(fmt::format("{}: {}", label, error.message()));
  }
  return std::move(cause).context(std::move(label));
}

asio::awaitable<Result<types::JsonRpcResponse>> atomic_transport_send(
    types::TransportEndpoint endpoint, types::JsonRpcRequest request) {
  if (std::holds_alternative<types::HttpJsonRpc>(endpoint.address)) {
    co_return co_await http_jsonrpc_exchange(std::move(endpoint), std::move(request));
  }
  if (const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address)) {
    if (socket_requires_zrqn(unix_socket->path)) {
      std::string path = unix_socket->path;
      co_return co_await send_to_strict_socket(std::move(endpoint), std::move(path),
                                               std::move(request));
    }
  }
  co_return co_await ipc::jsonrpc_call_at(std::move(endpoint), std::move(request), atomic_rpc_log(),
                                          types::NullResult::kKept);
}

asio::awaitable<Result<types::JsonRpcResponse>> atomic_rpc_exchange(ipc::IpcStream stream,
                                                                    types::JsonRpcRequest request) {
  co_return co_await ipc::jsonrpc_line_call(std::move(stream), std::move(request), atomic_rpc_log(),
                                            types::NullResult::kKept);
}

asio::awaitable<Result<types::JsonRpcResponse>> http_jsonrpc_exchange(
    types::TransportEndpoint endpoint, types::JsonRpcRequest request,
    std::size_t max_response_bytes) {
  const auto& http = std::get<types::HttpJsonRpc>(endpoint.address);
  const std::string address = fmt::format("{}:{}", http.host.view(), http.port);
  // The connection is the endpoint's own: named by the user, or reaching this process's own
  // server, as the HTTP endpoint was.
  endpoint.address = types::TcpSocket{http.host, http.port};
  auto stream = co_await ipc::connect_unix_socket(std::move(endpoint));
  if (!stream) {
    co_return std::move(stream.error())
        .context(fmt::format("Failed to connect to HTTP endpoint: {}", address))
        .undelivered();
  }
  auto body = ipc::serialize_request(request);
  if (!body) {
    co_return std::move(body.error()).context("Failed to serialize JSON-RPC request").undelivered();
  }
  std::string message = fmt::format(
      "POST /jsonrpc HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      address, body->size());
  message.append(*body);

  const auto log = base::module_logger(base::log_targets::kAtomicClientAtomicTransport);
  log->trace("Sending HTTP JSON-RPC request to {}", address);
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(message)};
  const auto written = co_await stream->write_all(buffers);
  if (written.error) co_return ErrorChain::from_io(written.error);

  auto response = co_await read_http_response(*stream, max_response_bytes);
  stream->close();
  if (!response) co_return std::move(response.error());

  const std::string_view text = *response;
  auto separator = text.find("\r\n\r\n");
  std::size_t body_start = 0;
  if (separator != std::string_view::npos) {
    body_start = separator + 4;
  } else if (separator = text.find("\n\n"); separator != std::string_view::npos) {
    body_start = separator + 2;
  } else {
    co_return ErrorChain::because("Malformed HTTP response: no body separator");
  }
  const std::string_view stripped = base::trim_unicode_white_space(text.substr(body_start));
  if (log->should_log(spdlog::level::trace)) {
    log->trace("Received HTTP JSON-RPC response: {}", ipc::redact_json_text(stripped));
  }
  auto parsed = types::JsonRpcResponse::deserialize_str(stripped, types::NullResult::kKept);
  if (!parsed) {
    co_return ErrorChain::from_json(std::move(parsed.error().message))
        .context(
            fmt::format("Failed to parse JSON-RPC response from HTTP body: {}", excerpt(stripped)));
  }
  co_return std::move(*parsed);
}

}  // namespace halvex::core::secure_channel
