/*
 * Runs scripted servers inside the test process. Each factory opens a listener, moves it with the
 * handler into a shared State and spawns an accept loop, which in turn spawns one coroutine per
 * connection to run the handler on a ServerConnection. Clients are accepted only while the
 * io_context runs. The loop and the connection coroutines hold the State too, so it can outlive
 * the LineServer, whose destructor closes just the listener. The waiting helpers at the end poll a
 * condition on that same io_context, so the servers make progress meanwhile.
 */
#include "core_ipc/line_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <variant>

namespace halvex::core::ipc::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The order of the alternatives matters: the factories fetch the acceptor by index, 0 for Unix and
// 1 for TCP.
struct LineServer::State {
  std::variant<asio::local::stream_protocol::acceptor, asio::ip::tcp::acceptor> acceptor;
  Handler handler;
  std::size_t accepted = 0;
};

namespace {

// Makes an awaited operation return its error code beside the result instead of throwing it.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The connection lives in this coroutine's frame, so the reference given to the handler stays
// valid across its suspensions, until it finishes.
asio::awaitable<void> serve(std::shared_ptr<LineServer::State> state, IpcStream stream) {
  ServerConnection connection(std::move(stream));
  co_await state->handler(connection);
}

// `acceptor` refers into `*state`; the coroutine's own shared_ptr keeps it alive even after the
// LineServer is destroyed.
template <class Acceptor>
asio::awaitable<void> accept_loop(std::shared_ptr<LineServer::State> state, Acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kAsTuple);
    if (error) co_return;  // the server is going away
    ++state->accepted;
    // Detached, so the loop accepts the next client while this one is served, and an exception
    // that leaves the handler is dropped rather than reported to the test.
    asio::co_spawn(acceptor.get_executor(), serve(state, IpcStream(std::move(socket))),
                   asio::detached);
  }
}

// A listening Unix socket bound to a raw address: an abstract name may use all 107 bytes, which
// the runtime's endpoint type cannot hold.
asio::local::stream_protocol::acceptor listen_unix(asio::io_context& io, const sockaddr_un& address,
                                                   socklen_t length) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // The reason is copied before close, which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen: " + reason);
  }
  asio::local::stream_protocol::acceptor acceptor(io);
  // From here the acceptor owns the descriptor and closes it.
  acceptor.assign(asio::local::stream_protocol(), fd);
  return acceptor;
}

}  // namespace

// Bytes past the newline stay in buffer_ for later calls. If one read brings "a\nb\nc", the first
// call returns "a", the second returns "b" without reading, and the third finds only "c" and reads
// on.
asio::awaitable<std::optional<std::string>> ServerConnection::read_line() {
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      co_return line;
    }
    std::array<char, 4096> chunk{};
    auto count = co_await stream_.read_some(asio::buffer(chunk));
    // A failed read and the end of the stream look the same to the caller; an unfinished last line
    // is not returned.
    if (!count || *count == 0) co_return std::nullopt;
    buffer_.append(chunk.data(), *count);
  }
}

// `bytes` is only a view, so the caller must keep its storage alive until the write has completed.
asio::awaitable<void> ServerConnection::write(std::string_view bytes) {
  const std::array<asio::const_buffer, 1> buffers = {asio::buffer(bytes)};
  co_await stream_.write_all(buffers);
}

std::unique_ptr<LineServer> LineServer::unix_path(asio::io_context& io, const std::string& path,
                                                  Handler handler) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte must remain for the terminating zero, which the zeroed address supplies: with the 108
  // bytes of Linux, a path of 107 still fits.
  if (path.size() >= sizeof address.sun_path) throw std::invalid_argument("path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  auto server = std::unique_ptr<LineServer>(new LineServer());
  server->endpoint_ = types::UnixSocket{path};
  server->state_ =
      std::make_shared<State>(State{listen_unix(io, address, sizeof address), std::move(handler)});
  auto& acceptor = std::get<0>(server->state_->acceptor);
  asio::co_spawn(io, accept_loop(server->state_, acceptor), asio::detached);
  return server;
}

std::unique_ptr<LineServer> LineServer::abstract(asio::io_context& io, const std::string& name,
                                                 Handler handler) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) throw std::invalid_argument("name too long");
  // A zero first byte marks the name as abstract, so the name starts at index 1.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Every byte within the length belongs to an abstract name, so the length must stop right after
  // it; the full structure size would add trailing zeros to the name, and clients using the plain
  // name would not find it.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  auto server = std::unique_ptr<LineServer>(new LineServer());
  server->endpoint_ = types::AbstractSocket{name};
  server->state_ =
      std::make_shared<State>(State{listen_unix(io, address, length), std::move(handler)});
  auto& acceptor = std::get<0>(server->state_->acceptor);
  asio::co_spawn(io, accept_loop(server->state_, acceptor), asio::detached);
  return server;
}

std::unique_ptr<LineServer> LineServer::tcp(asio::io_context& io, Handler handler) {
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto server = std::unique_ptr<LineServer>(new LineServer());
  // Port 0 has been replaced by the chosen port once the acceptor is bound; it must be read before
  // the acceptor is moved into the State.
  const auto port = acceptor.local_endpoint().port();
  server->endpoint_ = types::TcpSocket{"127.0.0.1", port};
  server->state_ = std::make_shared<State>(State{std::move(acceptor), std::move(handler)});
  auto& listening = std::get<1>(server->state_->acceptor);
  asio::co_spawn(io, accept_loop(server->state_, listening), asio::detached);
  return server;
}

// Closing makes the pending accept complete with an error, which ends the accept loop the next
// time the io_context runs. Connections already being served are left alone.
LineServer::~LineServer() {
  std::visit(
      [](auto& acceptor) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
      },
      state_->acceptor);
}

std::uint16_t LineServer::port() const {
  if (const auto* tcp = std::get_if<types::TcpSocket>(&endpoint_.address)) return tcp->port;
  return 0;
}

std::size_t LineServer::accepted() const { return state_->accepted; }

// The process id separates processes and the counter separates calls within one. A `length`
// shorter than the built name does not cut it.
std::string unique_abstract_name(std::size_t length) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  std::string name = "halvex-ipc-test-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter++) + "-" + std::to_string(random()) + "-";
  if (name.size() < length) name.append(length - name.size(), 'x');
  return name;
}

// A condition that already holds completes without waiting. On timeout the failure is recorded but
// the coroutine returns normally, so the caller carries on.
asio::awaitable<void> until(std::function<bool()> condition) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "condition not met in time";
      co_return;
    }
    timer.expires_after(1ms);
    // Suspending here hands the thread back to the io_context; without it the servers could never
    // bring the condition about.
    co_await timer.async_wait(kAsTuple);
  }
}

namespace {

// `run` keeps its result in an optional, which cannot hold void, so the wait is given a value. It
// is true after a timeout as well.
asio::awaitable<bool> until_then_true(std::function<bool()> condition) {
  co_await until(std::move(condition));
  co_return true;
}

}  // namespace

void run_until(asio::io_context& io, std::function<bool()> condition) {
  run(io, until_then_true(std::move(condition)));
}

}  // namespace halvex::core::ipc::testing
