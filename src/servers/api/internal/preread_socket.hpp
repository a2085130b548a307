#pragma once

// A TCP connection taken over from the HTTP/1 transport, with the bytes that transport had read
// from it but not used: what a client sent right behind its upgrade request, in the same write,
// already belongs to the upgraded protocol. Reads give those bytes first, then read the socket;
// writes go straight to the socket. A stream layer as Beast's WebSocket stream takes one.

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace halvex::api::internal {

class PrereadSocket {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  PrereadSocket(next_layer_type socket, std::string preread)
      : socket_(std::move(socket)), preread_(std::move(preread)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }

  // What is left of the bytes read before, as much as `buffers` take, else a read of the socket.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          if (taken_ == preread_.size()) {
            socket_.async_read_some(into, std::move(handler));
            return;
          }
          const std::size_t copied =
              boost::asio::buffer_copy(into, boost::asio::buffer(preread_) + taken_);
          taken_ += copied;
          if (taken_ == preread_.size()) {
            // Let go of them once given: a session may last long.
            std::string().swap(preread_);
            taken_ = 0;
          }
          // As a read of the socket does, it completes after this call, never inside it.
          boost::asio::post(
              socket_.get_executor(),
              boost::asio::append(std::move(handler), boost::system::error_code{}, copied));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  next_layer_type socket_;
  std::string preread_;
  std::size_t taken_ = 0;  // how much of `preread_` reads have given
};

// The WebSocket closing handshake ends with the socket's own teardown.
inline void teardown(boost::beast::role_type role, PrereadSocket& socket,
                     boost::system::error_code& error) {
  boost::beast::websocket::teardown(role, socket.next_layer(), error);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, PrereadSocket& socket,
                    TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(),
                                          std::forward<TeardownHandler>(handler));
}

}  // namespace halvex::api::internal
