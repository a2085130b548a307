/*
 * Gives discovery probes real listeners to connect to, with a handler deciding how each connection
 * behaves: silent, dropped or answered from a list. A factory binds the listener, puts it with the
 * handler into a shared State and spawns the accept loop. The loop numbers each connection from
 * the State's counter and spawns a coroutine that runs the handler and then closes the stream.
 * Those coroutines share ownership of the State, so destroying the ProbeServer stops the accepting
 * but not the handlers under way.
 */
#include "core_socket_discovery/probe_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <random>
#include <system_error>
#include <variant>

namespace halvex::core::socket_discovery::testing {
namespace {

namespace asio = boost::asio;
using UnixAcceptor = asio::local::stream_protocol::acceptor;
using TcpAcceptor = asio::ip::tcp::acceptor;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Wrap the system call directly, so that errno is still the one it set.
int checked(int rc, const char* what) {
  if (rc < 0) throw std::system_error(errno, std::generic_category(), what);
  return rc;
}

}  // namespace

struct ProbeServer::State {
  std::variant<UnixAcceptor, TcpAcceptor> acceptor;
  Handler handler;
  // Serves both as the count reported to tests and as the number of the next connection.
  std::size_t accepted = 0;
};

namespace {

// The stream belongs to this frame, which keeps the handler's reference valid while it is
// suspended. The handler may already have closed it, as close_at_once does.
asio::awaitable<void> serve(std::shared_ptr<ProbeServer::State> state, ipc::IpcStream stream,
                            std::size_t index) {
  co_await state->handler(stream, index);
  stream.close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<ProbeServer::State> state) {
  for (;;) {
    // The two acceptors yield different socket types; the optional lets either branch build the
    // one stream type used below.
    std::optional<ipc::IpcStream> stream;
    if (auto* unix_acceptor = std::get_if<UnixAcceptor>(&state->acceptor)) {
      auto [error, socket] = co_await unix_acceptor->async_accept(kAsTuple);
      if (error) co_return;
      stream.emplace(std::move(socket));
    } else {
      auto [error, socket] = co_await std::get<TcpAcceptor>(state->acceptor).async_accept(kAsTuple);
      if (error) co_return;
      stream.emplace(std::move(socket));
    }
    // The first connection gets 0, and accepted() already says 1 before its handler has begun.
    const std::size_t index = state->accepted++;
    asio::co_spawn(state->acceptor.index() == 0 ? std::get<0>(state->acceptor).get_executor()
                                                : std::get<1>(state->acceptor).get_executor(),
                   serve(state, std::move(*stream), index), asio::detached);
  }
}

// Binds and listens on a raw Unix address (a path, or a name after a zero byte).
int listening_unix_socket(const sockaddr_un& address, socklen_t length) {
  const int fd = checked(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 16) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind");
  }
  return fd;
}

// Takes over `fd`. `state` is filled before the spawn because the loop receives its own copy of
// the pointer.
void start_unix(asio::io_context& io, int fd, Handler handler,
                std::shared_ptr<ProbeServer::State>& state) {
  UnixAcceptor acceptor(io);
  acceptor.assign(asio::local::stream_protocol(), fd);
  state = std::make_shared<ProbeServer::State>(
      ProbeServer::State{std::move(acceptor), std::move(handler), 0});
  asio::co_spawn(io, accept_loop(state), asio::detached);
}

}  // namespace

std::unique_ptr<ProbeServer> ProbeServer::unix_path(asio::io_context& io, const std::string& path,
                                                    Handler handler) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // The length covers the path and its terminating zero: for "/tmp/a", with sun_path at offset 2
  // on Linux, 2 + 6 + 1 = 9.
  const int fd = listening_unix_socket(
      address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
  // Created only after the listener exists: the destructor visits state_, so a failed bind must
  // not leave a server without one.
  std::unique_ptr<ProbeServer> server(new ProbeServer());
  start_unix(io, fd, std::move(handler), server->state_);
  return server;
}

std::unique_ptr<ProbeServer> ProbeServer::abstract(asio::io_context& io, const std::string& name,
                                                   Handler handler) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Counts the leading zero byte but no terminator, since a trailing zero would become part of an
  // abstract name: "ab" gives 2 + 1 + 2 = 5 on Linux.
  const int fd = listening_unix_socket(
      address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
  std::unique_ptr<ProbeServer> server(new ProbeServer());
  start_unix(io, fd, std::move(handler), server->state_);
  return server;
}

std::unique_ptr<ProbeServer> ProbeServer::tcp(asio::io_context& io, Handler handler) {
  TcpAcceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::unique_ptr<ProbeServer> server(new ProbeServer());
  // Read before the acceptor is moved away on the next step; by now the system has replaced port 0
  // with a real one.
  server->port_ = acceptor.local_endpoint().port();
  server->state_ = std::make_shared<State>(State{std::move(acceptor), std::move(handler), 0});
  asio::co_spawn(io, accept_loop(server->state_), asio::detached);
  return server;
}

// The close aborts the waiting accept, and the loop returns on that error when the io_context next
// runs. The error code overload keeps a failed close from throwing out of the destructor.
ProbeServer::~ProbeServer() {
  std::visit(
      [](auto& acceptor) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
      },
      state_->acceptor);
}

std::size_t ProbeServer::accepted() const { return state_->accepted; }

// What the client sends is read and thrown away; the reading is what lets the handler notice that
// the client has gone.
Handler stay_silent() {
  return [](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
    std::array<char, 256> buffer{};
    for (;;) {
      auto got = co_await stream.read_some(asio::buffer(buffer));
      if (!got || *got == 0) co_return;
    }
  };
}

Handler close_at_once() {
  return [](ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
    stream.close();
    // Makes the lambda a coroutine, as its awaitable return type requires.
    co_return;
  };
}

// The replies live in the closure, which the State holds for as long as a connection is served, so
// they outlast every write. At least one reply is needed: with an empty list at() throws and
// nothing is sent.
Handler answer(std::vector<std::string> replies, std::shared_ptr<std::vector<std::string>> seen) {
  return [replies = std::move(replies), seen](ipc::IpcStream& stream,
                                              std::size_t index) -> asio::awaitable<void> {
    auto line = co_await ipc::read_line(stream);
    // Only a line that was read is recorded, but the reply is sent even when the read failed.
    if (seen && line) seen->push_back(*line);
    // With two replies, connection 0 gets the first, and connections 1, 2 and later get the
    // second.
    const std::string& reply = replies.at(std::min(index, replies.size() - 1));
    const std::array<asio::const_buffer, 1> buffers = {asio::buffer(reply)};
    co_await stream.write_all(buffers);
  };
}

// Process id, counter and random number together keep names apart across processes and calls.
// Padding only lengthens: a name already longer than `length` is returned whole.
std::string unique_name(std::size_t length) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  std::string name = "hxd-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                     std::to_string(random() % 100000);
  if (name.size() < length) name.append(length - name.size(), 'x');
  return name;
}

// Binding creates the socket file and closing the descriptor does not remove it. The path must not
// exist beforehand, as bind refuses one that does.
void make_dead_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = listening_unix_socket(
      address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
  ::close(fd);  // the file stays; nobody accepts on it any more
}

}  // namespace halvex::core::socket_discovery::testing
