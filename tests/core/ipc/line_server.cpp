/*
 * Runs the in-process servers that the connection tests talk to. A factory wraps the test's
 * handler and starts a shared StreamServer with it; for each connection the handler then gets a
 * ServerConnection, through which it reads lines and writes bytes. The polling helpers at the end
 * run the context until a condition holds, which lets a test wait for something its handler does.
 */
#include "core/ipc/line_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace halvex::core::ipc::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Keeps the ServerConnection in this coroutine's frame, so it lives until the handler has
// finished.
asio::awaitable<void> serve(const Handler& handler, IpcStream& stream) {
  ServerConnection connection(stream);
  co_await handler(connection);
}

// The handler the shared server runs for each connection. The connection's number is of no
// interest here; `handler` lives in the server as long as any connection is served.
test_support::ConnectionHandler serving(Handler handler) {
  return [handler = std::move(handler)](IpcStream& stream, std::size_t) {
    return serve(handler, stream);
  };
}

}  // namespace

asio::awaitable<std::optional<std::string>> ServerConnection::read_line() {
  for (;;) {
    // Looks in the buffer before reading, as one read may bring several lines. From "a\nb" the
    // caller gets "a", and "b" waits for the next call.
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      co_return line;
    }
    std::array<char, 4096> chunk{};
    auto count = co_await stream_.read_some(asio::buffer(chunk));
    // An error and an orderly close look the same to the caller, and an unfinished line is not
    // returned.
    if (!count || *count == 0) co_return std::nullopt;
    buffer_.append(chunk.data(), *count);
  }
}

// Takes a view, so the bytes must stay alive until the write is done. Its outcome is not passed on
// to the handler.
asio::awaitable<void> ServerConnection::write(std::string_view bytes) {
  const std::array<asio::const_buffer, 1> buffers = {asio::buffer(bytes)};
  co_await stream_.write_all(buffers);
}

// Waits without consuming anything, and a close by the client also wakes it. Bytes already held in
// buffer_ are not considered.
asio::awaitable<void> ServerConnection::wait_readable() {
  constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
  if (auto* socket = stream_.unix_socket()) {
    co_await socket->async_wait(asio::socket_base::wait_read, kAsTuple);
  } else if (auto* tcp = stream_.tcp_socket()) {
    co_await tcp->async_wait(asio::socket_base::wait_read, kAsTuple);
  }
}

std::unique_ptr<LineServer> LineServer::unix_path(asio::io_context& io, const std::string& path,
                                                  Handler handler) {
  auto server = test_support::StreamServer::unix_path(io, path, serving(std::move(handler)));
  return std::unique_ptr<LineServer>(new LineServer(types::UnixSocket{path}, std::move(server)));
}

std::unique_ptr<LineServer> LineServer::abstract(asio::io_context& io, const std::string& name,
                                                 Handler handler) {
  auto server = test_support::StreamServer::abstract(io, name, serving(std::move(handler)));
  return std::unique_ptr<LineServer>(
      new LineServer(types::AbstractSocket{name}, std::move(server)));
}

std::unique_ptr<LineServer> LineServer::tcp(asio::io_context& io, Handler handler) {
  auto server = test_support::StreamServer::tcp(io, serving(std::move(handler)));
  // Built before the server is moved, as its port is needed here.
  types::TransportEndpoint endpoint = types::TcpSocket{"127.0.0.1", server->port()};
  return std::unique_ptr<LineServer>(new LineServer(std::move(endpoint), std::move(server)));
}

// Polls every millisecond, and the waits let other work on the same context run. After about ten
// seconds it records a non-fatal failure and returns, so the caller goes on.
asio::awaitable<void> until(std::function<bool()> condition) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "condition not met in time";
      co_return;
    }
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

namespace {

// Gives run() a coroutine with a value. It is true after a timeout too, so it says nothing about
// the condition.
asio::awaitable<bool> until_then_true(std::function<bool()> condition) {
  co_await until(std::move(condition));
  co_return true;
}

}  // namespace

void run_until(asio::io_context& io, std::function<bool()> condition) {
  run(io, until_then_true(std::move(condition)));
}

}  // namespace halvex::core::ipc::testing
