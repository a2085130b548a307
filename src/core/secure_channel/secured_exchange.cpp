#include "core/secure_channel/secured_exchange.hpp"

#include "base/unicode_text.hpp"
#include "core/secure_channel/session_frames.hpp"
#include "core/secure_channel/zrqn_client.hpp"

#include <boost/asio/buffer.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;

// The request on a connection whose zrqn handshake agreed session keys: one sealed frame each
// way. The reply's plaintext must be UTF-8 text like a plain reply line.
asio::awaitable<base::Result<std::string>> frame_exchange(ipc::IpcStream& stream,
                                                          const SessionKeys& keys,
                                                          std::string_view request) {
  const auto plaintext =
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  auto frame = encrypt_frame(keys.client_to_server, plaintext);
  if (!frame) co_return base::ErrorChain::because(std::string(message(frame.error())));
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(*frame)};
  const auto written = co_await stream.write_all(buffers);
  if (written.error) co_return base::ErrorChain::from_io(written.error);
  auto body = co_await read_frame_body(*stream.unix_socket());
  if (!body) co_return std::move(body.error());
  auto opened = decrypt_frame(keys.server_to_client, *body);
  if (!opened) co_return base::ErrorChain::because(std::string(message(opened.error())));
  std::string reply(opened->begin(), opened->end());
  if (!base::is_valid_utf8(reply)) {
    co_return base::ErrorChain::because("stream did not contain valid UTF-8");
  }
  co_return reply;
}

}  // namespace

asio::awaitable<base::Result<std::string>> secured_line_exchange(ipc::IpcStream& stream,
                                                                 std::string line,
                                                                 std::string shown_path) {
  const std::array<asio::const_buffer, 1> signal{asio::buffer(ipc::kConnectionSignal)};
  const auto sent = co_await stream.write_all(signal);
  if (sent.error) co_return base::ErrorChain::from_io(sent.error);
  // g++12 temps
  auto handshaking = zrqn_client_handshake(std::move(stream));
  auto handshake = co_await std::move(handshaking);
  if (!handshake) {
    co_return base::ErrorChain::because(handshake.error().message())
        .context(fmt::format("ZRQN handshake failed for {}", shown_path));
  }
  stream = std::move(handshake->stream);
  if (std::optional<SessionKeys> keys = std::move(handshake->keys)) {
    line.pop_back();  // a frame carries the JSON text alone
    // g++12 temps
    auto sealed = frame_exchange(stream, *keys, line);
    co_return co_await std::move(sealed);
  }
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
  const auto written = co_await stream.write_all(buffers);
  if (written.error) co_return base::ErrorChain::from_io(written.error);
  // g++12 temps
  auto reading = ipc::read_line(stream);
  co_return co_await std::move(reading);
}

}  // namespace halvex::core::secure_channel
