/*
 * Sends one request over an open stream and returns the reply's text, after a connection signal
 * and a zrqn handshake have gone first. secured_line_call drives the steps in that order and then
 * picks the path: with session keys the text goes through frame_exchange as a sealed frame,
 * without them as a plain line. A failure carries the step it happened in and whether nothing of
 * the request was sent; secured_line_exchange makes the same call and passes on just the error.
 */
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

using Call = boost::system::result<std::string, ipc::ExchangeFailure>;

// nothing_sent defaults to false, the cautious answer: a call site has to state expressly that no
// byte of the request went out.
ipc::ExchangeFailure failed(ipc::ExchangeFailure::Step step, base::ErrorChain error,
                            bool nothing_sent = false) {
  return ipc::ExchangeFailure{step, std::move(error), nothing_sent};
}

// The request on a connection whose zrqn handshake agreed session keys: one sealed frame each
// way. The reply's plaintext must be UTF-8 text like a plain reply line.
asio::awaitable<Call> frame_exchange(ipc::IpcStream& stream, const SessionKeys& keys,
                                     std::string_view request) {
  using Step = ipc::ExchangeFailure::Step;
  const auto plaintext =
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  auto frame = encrypt_frame(keys.client_to_server, plaintext);
  if (!frame) {
    co_return failed(Step::Write, base::ErrorChain::because(std::string(message(frame.error()))),
                     true);
  }
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(*frame)};
  const auto written = co_await stream.write_all(buffers);
  // A failed write may still have put part of the frame on the connection, so nothing_sent stays
  // false.
  if (written.error) co_return failed(Step::Write, base::ErrorChain::from_io(written.error));
  // Needs a stream over a Unix socket, since the pointer is dereferenced. The request is out whole
  // by now, so failures from here on are Step::Read.
  auto body = co_await read_frame_body(*stream.unix_socket());
  if (!body) co_return failed(Step::Read, std::move(body.error()));
  auto opened = decrypt_frame(keys.server_to_client, *body);
  if (!opened) {
    co_return failed(Step::Read, base::ErrorChain::because(std::string(message(opened.error()))));
  }
  std::string reply(opened->begin(), opened->end());
  if (!base::is_valid_utf8(reply)) {
    co_return failed(Step::Read, base::ErrorChain::because("stream did not contain valid UTF-8"));
  }
  co_return reply;
}

}  // namespace

asio::awaitable<Call> secured_line_call(ipc::IpcStream& stream, std::string line,
                                        std::string shown_path) {
  using Step = ipc::ExchangeFailure::Step;
  const std::array<asio::const_buffer, 1> signal{asio::buffer(ipc::kConnectionSignal)};
  const auto sent = co_await stream.write_all(signal);
  // The signal is not part of the request, so nothing_sent is true even if some of the signal's
  // bytes went out.
  if (sent.error) co_return failed(Step::Write, base::ErrorChain::from_io(sent.error), true);
  // g++12 temps
  auto handshaking = zrqn_client_handshake(std::move(stream));
  auto handshake = co_await std::move(handshaking);
  if (!handshake) {
    co_return failed(Step::Write,
                     base::ErrorChain::because(handshake.error().message())
                         .context(fmt::format("ZRQN handshake failed for {}", shown_path)),
                     true);
  }
  // The handshake took the stream over, so the caller's reference must get it back before the
  // request is written.
  stream = std::move(handshake->stream);
  // The keys and the line live in this coroutine until the awaited exchange ends, which lets
  // frame_exchange hold both without owning them.
  if (std::optional<SessionKeys> keys = std::move(handshake->keys)) {
    line.pop_back();  // a frame carries the JSON text alone
    // g++12 temps
    auto sealed = frame_exchange(stream, *keys, line);
    co_return co_await std::move(sealed);
  }
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
  const auto written = co_await stream.write_all(buffers);
  if (written.error) co_return failed(Step::Write, base::ErrorChain::from_io(written.error));
  // g++12 temps
  auto reading = ipc::read_line(stream);
  auto reply = co_await std::move(reading);
  if (!reply) co_return failed(Step::Read, std::move(reply.error()));
  co_return std::move(*reply);
}

asio::awaitable<base::Result<std::string>> secured_line_exchange(ipc::IpcStream& stream,
                                                                 std::string line,
                                                                 std::string shown_path) {
  // g++12 temps
  auto calling = secured_line_call(stream, std::move(line), std::move(shown_path));
  auto reply = co_await std::move(calling);
  // The step and nothing_sent are dropped here, so a caller that decides on a retry needs
  // secured_line_call.
  if (!reply) co_return std::move(reply.error().error);
  co_return std::move(*reply);
}

}  // namespace halvex::core::secure_channel
