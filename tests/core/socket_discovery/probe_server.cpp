/*
 * Builds the connection handlers that give a test server its behaviour: silent, closing or
 * answering. Each is a coroutine that runs once per accepted connection.
 */
#include "core/socket_discovery/probe_server.hpp"

#include "core/ipc/connection.hpp"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace halvex::core::socket_discovery::testing {

namespace asio = boost::asio;

Handler stay_silent() {
  return [](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
    std::array<char, 256> buffer{};
    for (;;) {
      auto got = co_await stream.read_some(asio::buffer(buffer));
      // A failed read and a read of zero bytes both mean the client has gone; whatever else it
      // sends is discarded.
      if (!got || *got == 0) co_return;
    }
  };
}

Handler close_at_once() {
  return [](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
    stream.close();
    co_return;
  };
}

Handler answer(std::vector<std::string> replies, std::shared_ptr<std::vector<std::string>> seen) {
  return [replies = std::move(replies), seen](ipc::IpcStream& stream,
                                              std::size_t index) -> asio::awaitable<void> {
    auto line = co_await ipc::read_line(stream);
    if (seen && line) seen->push_back(*line);
    // With two replies, connection 5 gets min(5, 1) = 1, the last one. The list must not be empty,
    // or at() throws.
    const std::string& reply = replies.at(std::min(index, replies.size() - 1));
    const std::array<asio::const_buffer, 1> buffers = {asio::buffer(reply)};
    co_await stream.write_all(buffers);
  };
}

}  // namespace halvex::core::socket_discovery::testing
