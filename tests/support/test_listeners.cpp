/*
 * Binds Unix and loopback TCP listeners and runs an accept loop on them that starts one coroutine
 * per connection. The server object, the loop and the connections' coroutines share one State, so
 * a connection can outlive its server. Destroying the server closes the acceptor, which makes the
 * pending accept fail and so ends the loop. Nothing is accepted until the io_context runs.
 */
#include "support/test_listeners.hpp"

#include "support/unix_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <variant>

namespace halvex::test_support {

namespace asio = boost::asio;

struct StreamServer::State {
  std::variant<UnixAcceptor, TcpAcceptor> acceptor;
  ConnectionHandler handler;
  std::size_t accepted = 0;
};

namespace {

// The stream is a by-value parameter, so it lives in the coroutine's frame while the handler works
// on a reference to it.
asio::awaitable<void> serve(std::shared_ptr<StreamServer::State> state, core::ipc::IpcStream stream,
                            std::size_t index) {
  co_await state->handler(stream, index);
  stream.close();
}

// `acceptor` refers into `state`; holding the shared_ptr by value keeps that reference valid
// across each suspension.
template <class Acceptor>
asio::awaitable<void> accept_loop(std::shared_ptr<StreamServer::State> state, Acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // the server is going away
    // Numbers follow the order of acceptance: the first connection gets 0, and accepted() then
    // returns 1.
    const std::size_t index = state->accepted++;
    // Spawned rather than awaited, so a slow handler does not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(),
                   serve(state, core::ipc::IpcStream(std::move(socket)), index), asio::detached);
  }
}

}  // namespace

boost::system::result<UnixAcceptor, SupportError> listen_unix(asio::io_context& io,
                                                              std::string_view where) {
  const auto address = unix_address(where);
  if (!address) return address.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SupportError::because(fmt::format("socket: {}", std::strerror(errno)));
  if (::bind(fd, address->data(), address->length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The message is built before close, which may change errno.
    auto error =
        SupportError::because(fmt::format("listen on {}: {}", where, std::strerror(errno)));
    ::close(fd);
    return error;
  }
  // Bound by hand: an abstract name may use all 107 bytes, which the endpoint types cannot hold.
  UnixAcceptor acceptor(io);
  // The acceptor owns the descriptor from here on and closes it.
  acceptor.assign(asio::local::stream_protocol(), fd);
  return acceptor;
}

boost::system::result<TcpAcceptor, SupportError> listen_tcp(asio::io_context& io,
                                                            std::uint16_t port) {
  TcpAcceptor acceptor(io);
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  boost::system::error_code error;
  acceptor.open(at.protocol(), error);
  // Each step runs only if the ones before it succeeded, so `error` keeps the first failure.
  if (!error) acceptor.bind(at, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return SupportError::because(fmt::format("listen on 127.0.0.1:{}: {}", port, error.message()));
  }
  return acceptor;
}

void make_dead_socket(const std::filesystem::path& path) {
  asio::io_context io;
  auto acceptor = listen_unix(io, path.string()).value();
  acceptor.close();  // the file stays; nobody accepts on it any more
}

// The pid separates processes that run at once, the counter separates calls within one process,
// and the random part helps when a pid comes round again. With a length of 20, "hxt-12-0-345" (12
// characters) gets 8 times 'x'; a name already long enough is never cut.
std::string unique_abstract_name(std::size_t length) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  // Short, so that a family id made from it leaves room in a 107-byte name.
  std::string name = fmt::format("hxt-{}-{}-{}", ::getpid(), counter++, random() % 100000);
  if (name.size() < length) name.append(length - name.size(), 'x');
  return name;
}

std::unique_ptr<StreamServer> StreamServer::unix_path(asio::io_context& io, const std::string& path,
                                                      ConnectionHandler handler) {
  return std::make_unique<StreamServer>(listen_unix(io, path).value(), std::move(handler));
}

std::unique_ptr<StreamServer> StreamServer::abstract(asio::io_context& io, const std::string& name,
                                                     ConnectionHandler handler) {
  return std::make_unique<StreamServer>(listen_unix(io, "@" + name).value(), std::move(handler));
}

std::unique_ptr<StreamServer> StreamServer::tcp(asio::io_context& io, ConnectionHandler handler) {
  return std::make_unique<StreamServer>(listen_tcp(io).value(), std::move(handler));
}

StreamServer::StreamServer(UnixAcceptor acceptor, ConnectionHandler handler)
    : state_(std::make_shared<State>(State{std::move(acceptor), std::move(handler)})) {
  // The loop needs the acceptor inside the state; the parameter has been moved from.
  auto& listening = std::get<UnixAcceptor>(state_->acceptor);
  asio::co_spawn(listening.get_executor(), accept_loop(state_, listening), asio::detached);
}

StreamServer::StreamServer(TcpAcceptor acceptor, ConnectionHandler handler)
    : state_(std::make_shared<State>(State{std::move(acceptor), std::move(handler)})) {
  auto& listening = std::get<TcpAcceptor>(state_->acceptor);
  // Asked of the bound socket, since a listener opened with port 0 learns its real port only from
  // the system.
  port_ = listening.local_endpoint().port();
  asio::co_spawn(listening.get_executor(), accept_loop(state_, listening), asio::detached);
}

// Only the acceptor is closed here. The cancelled accept completes later on the io_context, and
// the loop's own reference keeps the state alive until then.
StreamServer::~StreamServer() {
  std::visit(
      [](auto& acceptor) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
      },
      state_->acceptor);
}

std::size_t StreamServer::accepted() const { return state_->accepted; }

}  // namespace halvex::test_support
