#include "cli/modes/nucleus_ingest.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/read.hpp"
#include "base/unicode_text.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/secured_exchange.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "types/endpoint.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;

// A path whose first byte is NUL names a socket in the abstract namespace by the bytes after it.
types::TransportEndpoint endpoint_of(const std::filesystem::path& socket) {
  const std::string& native = socket.native();
  if (!native.empty() && native.front() == '\0') {
    return types::TransportEndpoint(types::AbstractSocket{native.substr(1)});
  }
  return types::TransportEndpoint(types::UnixSocket{native});
}

void shut_down_sending(core::ipc::IpcStream& stream, boost::system::error_code& error) {
  if (auto* unix_socket = stream.unix_socket()) {
    unix_socket->shutdown(asio::socket_base::shutdown_send, error);
  }
}

// The request line out, the reply line in. `line` is the compact request and its "\n". On a
// plain connection the sending direction is shut down right after the line, so the server sees
// the end of the stream; on a secured one the handshake and the sealed frames decide the bytes.
asio::awaitable<base::Result<std::string>> exchange(core::ipc::IpcStream& stream, std::string line,
                                                    bool secured, std::string shown) {
  if (secured) {
    // g++12 temps
    auto exchanging = core::secure_channel::secured_line_exchange(stream, std::move(line),
                                                                  std::move(shown));
    co_return co_await std::move(exchanging);
  }
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(core::ipc::kConnectionSignal),
                                                  asio::buffer(line)};
  const auto written = co_await stream.write_all(buffers);
  if (written.error) co_return base::ErrorChain::from_io(written.error);
  boost::system::error_code shut;
  shut_down_sending(stream, shut);
  if (shut) co_return base::ErrorChain::from_io(shut);
  // g++12 temps
  auto reading = core::ipc::read_line(stream);
  co_return co_await std::move(reading);
}

}  // namespace

asio::awaitable<base::Result<boost::json::value>> nucleus_ingest_rpc_call(
    std::filesystem::path socket, types::JsonRpcRequest request,
    std::chrono::nanoseconds reply_limit) {
  auto text = core::ipc::serialize_request(request);
  if (!text) co_return std::move(text.error());
  std::string line = std::move(*text);
  line.push_back('\n');

  std::string shown = base::utf8_lossy(socket.native());
  // g++12 temps
  auto connecting = core::ipc::connect_unix_socket(endpoint_of(socket));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    co_return std::move(connected.error())
        .context(fmt::format("Failed to connect to Neural API at {}", shown));
  }
  core::ipc::IpcStream stream = std::move(*connected);

  // g++12 temps
  auto exchanging = exchange(stream, std::move(line), core::secure_channel::zrqn_enforced(),
                             std::move(shown));
  auto bounding = base::with_deadline(std::move(exchanging), reply_limit);
  std::optional<base::Result<std::string>> bounded = co_await std::move(bounding);
  boost::system::error_code ignored;
  shut_down_sending(stream, ignored);
  stream.close();
  if (!bounded) co_return base::ErrorChain::because("Timeout waiting for Neural API response");
  auto reply = std::move(*bounded);
  if (!reply) co_return std::move(reply.error());

  auto value = json::read(base::trim_unicode_white_space(*reply));
  if (!value) {
    co_return base::ErrorChain::from_json(std::move(value.error().message))
        .context("Invalid JSON-RPC response");
  }
  co_return std::move(*value);
}

}  // namespace halvex::cli
