#pragma once

// A socket read that waits for the socket's next readiness before it reads.
//
// Asio's own read first tries the system call at once whenever the socket was seen readable since
// its last read that met the end of the stream, which is nearly always. On a stream of requests
// and replies that first try nearly always fails: the reply to a request just written has not
// come yet, nor the next request of a caller still reading our reply. A caller that has just seen
// nothing waiting on the socket (a read or a peek that would have blocked), with no turn of the
// loop since, knows that whatever comes next makes the socket readable anew, and the reactor sees
// that in its next wait. This read is queued for that readiness at once, without the first try
// and without the re-arming that a wait for readiness costs, and reads when it comes.
//
// The operation is the reactor's own kind, queued on the socket's descriptor, so cancelling the
// socket, closing it and a cancellation signal (a deadline) end it as they end Asio's reads.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/non_const_lvalue.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <type_traits>
#include <utility>

#if defined(BOOST_ASIO_HAS_IOCP) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || \
    defined(BOOST_ASIO_WINDOWS_RUNTIME)
#error "the next read is written for the descriptor reactor"
#endif

namespace halvex::core::ipc::internal {

namespace next_read_detail {

namespace asio = boost::asio;

template <class Handler, class IoExecutor>
class NextReadOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(NextReadOp);

  NextReadOp(int descriptor, asio::mutable_buffer buffer, Handler& handler,
             const IoExecutor& io_executor)
      : reactor_op(boost::system::error_code(), &NextReadOp::do_perform, &NextReadOp::do_complete),
        descriptor_(descriptor),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_executor) {}

  // The operation being started on this thread: the reactor's first try, made inside the start,
  // is the one this read does without.
  static inline thread_local const reactor_op* starting = nullptr;

  static status do_perform(reactor_op* base) {
    if (base == starting) return not_done;
    auto* op = static_cast<NextReadOp*>(base);
    for (;;) {
      const auto got =
          ::recv(op->descriptor_, op->buffer_.data(), op->buffer_.size(), MSG_DONTWAIT);
      if (got > 0) {
        op->bytes_transferred_ = static_cast<std::size_t>(got);
        return done;
      }
      if (got == 0) {
        op->ec_ = asio::error::eof;
        return done;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      op->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
      return done;
    }
  }

  // As the reactor's own reads complete: the handler is moved out and the operation's memory
  // given back before the upcall.
  static void do_complete(void* owner, asio::detail::operation* base,
                          const boost::system::error_code& /*ec*/,
                          std::size_t /*bytes_transferred*/) {
    auto* op = static_cast<NextReadOp*>(base);
    ptr p = {asio::detail::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    asio::detail::binder2<Handler, boost::system::error_code, std::size_t> handler(
        op->handler_, op->ec_, op->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block fence(asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  int descriptor_;
  asio::mutable_buffer buffer_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Ends a waiting read when its cancellation signal is emitted, as the reactor's own reads do.
class Cancellation {
 public:
  Cancellation(asio::detail::reactor* reactor,
               asio::detail::reactor::per_descriptor_data* descriptor_data, int descriptor)
      : reactor_(reactor), descriptor_data_(descriptor_data), descriptor_(descriptor) {}

  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(descriptor_, *descriptor_data_, asio::detail::reactor::read_op,
                                  this);
    }
  }

 private:
  asio::detail::reactor* reactor_;
  asio::detail::reactor::per_descriptor_data* descriptor_data_;
  int descriptor_;
};

// The socket's state in the reactor, which only a derived class may name.
template <class Socket>
struct SocketState : Socket {
  static auto& of(Socket& socket) { return (socket.*&SocketState::impl_).get_implementation(); }
};

struct InitiateNextRead {
  template <class Handler, class Socket>
  void operator()(Handler&& handler, Socket* socket, asio::detail::reactor* reactor_of_socket,
                  asio::mutable_buffer buffer) const {
    using HandlerType = std::decay_t<Handler>;
    using Op = NextReadOp<HandlerType, typename Socket::executor_type>;
    asio::detail::non_const_lvalue<Handler> owned(handler);
    auto& state = SocketState<Socket>::of(*socket);
    auto& reactor = *reactor_of_socket;
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(owned.value);
    auto slot = asio::get_associated_cancellation_slot(owned.value);

    typename Op::ptr p = {asio::detail::addressof(owned.value), Op::ptr::allocate(owned.value),
                          nullptr};
    p.p = new (p.v) Op(state.socket_, buffer, owned.value, socket->get_executor());
    if (buffer.size() == 0) {
      // Nothing to read into: done at once, as Asio does it.
      reactor.post_immediate_completion(p.p, is_continuation);
      p.v = p.p = nullptr;
      return;
    }
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<Cancellation>(&reactor, &state.reactor_data_, state.socket_);
    }
    // Started as a read that may be tried at once, so that it is queued without re-arming the
    // descriptor; the try itself is skipped (see starting).
    Op::starting = p.p;
    reactor.start_op(asio::detail::reactor::read_op, state.socket_, state.reactor_data_, p.p,
                     is_continuation, true);
    Op::starting = nullptr;
    p.v = p.p = nullptr;
  }
};

}  // namespace next_read_detail

// The reactor that watches the sockets of `executor`'s context. The lookup takes the context's
// lock on its services, so a stream keeps what it found for as long as its socket stays there.
template <class Executor>
boost::asio::detail::reactor& reactor_of(const Executor& executor) {
  return boost::asio::use_service<boost::asio::detail::reactor>(
      boost::asio::query(executor, boost::asio::execution::context));
}

// Waits for `socket` (a stream socket of Asio's, watched by `reactor`) to become readable, then
// reads at least one byte into `buffer`, or ends with eof when the peer closed the stream. Only
// for a caller that has just seen nothing waiting on the socket, with no turn of the socket's
// loop since, on a loop that one thread runs: anything that came before would never be seen.
template <class Protocol, class Executor, class Token>
auto async_read_next(boost::asio::basic_stream_socket<Protocol, Executor>& socket,
                     boost::asio::detail::reactor& reactor, boost::asio::mutable_buffer buffer,
                     Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      next_read_detail::InitiateNextRead{}, token, &socket, &reactor, buffer);
}

}  // namespace halvex::core::ipc::internal
