#pragma once

// The client side of the zrqn handshake answered from the family seed, without a security vantle:
// used on Unix sockets that the zrqn configuration marks as strict. It agrees no keys; afterwards
// the connection carries plain newline-delimited JSON-RPC.

#include "core/ipc/connection.hpp"
#include "core/secure_channel/zrqn_error.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::secure_channel {

// FAMILY_SEED, else HALVEX_FAMILY_SEED, else the deprecated FERROX_FAMILY_SEED (with a warning);
// none when the deciding value is empty or only white space. Read anew on every call.
std::optional<std::string> consumer_family_seed();

// Runs the handshake on a freshly connected stream and hands the stream back for JSON-RPC.
// Writes nothing before it has a family seed.
boost::asio::awaitable<boost::system::result<ipc::IpcStream, ZrqnError>> consumer_handshake(
    ipc::IpcStream stream);

// Writes one whole handshake line (newline included) to the stream; a failed write is Io.
boost::asio::awaitable<boost::system::result<void, ZrqnError>> write_handshake_line(
    ipc::IpcStream& stream, std::string_view line);

namespace detail {

// What a non-blocking look at the socket found: bytes of the current line taken, the end of the
// stream (eof), an error, or nothing yet (would_block).
struct LineBytes {
  boost::system::error_code error;
  std::size_t count = 0;
};

// Takes from the socket `fd` at most through the first newline that has arrived, into `target`,
// without waiting: it peeks first, then receives only the bytes it will keep.
LineBytes take_line_bytes(int fd, boost::asio::mutable_buffer target);

}  // namespace detail

// The reading side of a socket during a handshake, for HandshakeReader. A handshake hands the
// bare stream back when it ends, so its reader must never take bytes from the kernel that belong
// to whatever the peer sends next: each read takes only what lies up to and including the first
// newline that has arrived. Every answer line therefore leaves the socket exactly at the start
// of the next message, and nothing is lost when the reader's buffer goes away.
//
// The looking is done with non-blocking system calls; only the wait for data goes through the
// runtime, as an ordinary one-byte read. (A peek through the runtime would tell it that the
// socket was drained when bytes after the line were still queued, and its next read would then
// wait for data that had already arrived.)
template <class Socket>
class LineExactSocket {
 public:
  using executor_type = typename Socket::executor_type;

  explicit LineExactSocket(Socket& socket) : socket_(socket) {}

  executor_type get_executor() { return socket_.get_executor(); }

  // Reads into the first buffer of `buffers`, at most through the first newline that arrived.
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    const boost::asio::mutable_buffer target = *boost::asio::buffer_sequence_begin(buffers);
    enum class Step { Start, Look, Waited };
    return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this, target, step = Step::Start](auto& self, boost::system::error_code ec = {},
                                           std::size_t count = 0) mutable {
          switch (step) {
            case Step::Start:
              // Never complete inside the call that starts the read.
              step = Step::Look;
              boost::asio::post(socket_.get_executor(), std::move(self));
              return;
            case Step::Look: {
              if (target.size() == 0) {
                self.complete({}, 0);
                return;
              }
              const auto taken = detail::take_line_bytes(socket_.native_handle(), target);
              if (taken.error == boost::asio::error::would_block) {
                step = Step::Waited;
                socket_.async_read_some(boost::asio::buffer(target.data(), 1), std::move(self));
                return;
              }
              self.complete(taken.error, taken.count);
              return;
            }
            case Step::Waited:
              self.complete(ec, count);
              return;
          }
        },
        token, socket_);
  }

 private:
  Socket& socket_;
};

}  // namespace halvex::core::secure_channel
