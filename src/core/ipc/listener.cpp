#include "core/ipc/listener.hpp"

#include "base/unicode_text.hpp"
#include "core/ipc/socket_probe.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr mode_t kSocketMode = 0660;

std::string display(const fs::path& path) { return base::utf8_lossy(path.native()); }

boost::system::error_code last_os_error() { return {errno, boost::system::system_category()}; }

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// What occupies a path where a Unix socket is to be bound.
enum class Occupant {
  Nothing,      // the path is free
  StaleSocket,  // a socket nobody listens on any more
  LiveSocket,   // a socket a server accepts connections on
  NotASocket,   // a file of any other kind, a symbolic link included
};

// Connecting is how to tell a live socket from a stale one: the kernel refuses a connection to a
// socket without a listener at once.
boost::system::result<Occupant> probe_socket(const fs::path& path) {
  const auto listener = probe_socket_listener(path);
  if (!listener) return listener.error();
  switch (*listener) {
    case SocketListener::Accepting:
    case SocketListener::Stranger:
    case SocketListener::Own:
      return Occupant::LiveSocket;
    case SocketListener::Refusing:
      return Occupant::StaleSocket;
    case SocketListener::Missing:
      break;
  }
  return Occupant::Nothing;
}

boost::system::result<Occupant> inspect(const fs::path& path) {
  struct stat info {};
  // The path itself, not what a symbolic link there points to: a link is not ours to replace.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Occupant::Nothing;
    return last_os_error();
  }
  if (!S_ISSOCK(info.st_mode)) return Occupant::NotASocket;
  return probe_socket(path);
}

BindError bind_error(BindError::Kind kind, const fs::path& path, boost::system::error_code error) {
  return BindError{kind, path, error};
}

// The address-in-use error that a bind over an occupied path would give.
boost::system::error_code address_in_use() {
  return make_error_code(boost::system::errc::address_in_use);
}

std::string tcp_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

std::string BindError::message() const {
  switch (kind) {
    case Kind::InUse:
      return fmt::format("Socket {} is in use by a running server", display(path));
    case Kind::NotASocket:
      return fmt::format("Refusing to replace {}: it is not a socket", display(path));
    case Kind::Io:
      break;
  }
  return fmt::format("{}: {}", display(path), error.message());
}

base::DebugForm BindError::debug_form() const {
  switch (kind) {
    case Kind::InUse:
      return base::DebugForm::named("InUse", {{"path", path}});
    case Kind::NotASocket:
      return base::DebugForm::named("NotASocket", {{"path", path}});
    case Kind::Io:
      break;
  }
  return base::DebugForm::named("Io", {{"path", path}, {"error", error}});
}

boost::system::result<SocketFileRemoval> BoundSocketFile::remove() const {
  if (!known_) return SocketFileRemoval::Gone;
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) {
    if (errno == ENOENT) return SocketFileRemoval::Gone;
    return last_os_error();
  }
  if (!S_ISSOCK(info.st_mode)) return SocketFileRemoval::NotASocket;
  if (info.st_dev != device_ || info.st_ino != inode_) return SocketFileRemoval::Replaced;
  if (::unlink(path_.c_str()) != 0) {
    if (errno == ENOENT) return SocketFileRemoval::Gone;
    return last_os_error();
  }
  return SocketFileRemoval::Removed;
}

IpcListener::IpcListener(UnixAcceptor acceptor) : acceptor_(std::move(acceptor)) {}
IpcListener::IpcListener(TcpAcceptor acceptor)
    : acceptor_(std::move(acceptor)), served_(std::get<TcpAcceptor>(acceptor_)) {}

boost::system::result<IpcListener> IpcListener::bind_tcp(asio::any_io_executor executor,
                                                         const asio::ip::tcp::endpoint& address) {
  TcpAcceptor acceptor(std::move(executor));
  boost::system::error_code error;
  acceptor.open(address.protocol(), error);
  if (!error) acceptor.set_option(TcpAcceptor::reuse_address(true), error);
  if (!error) acceptor.bind(address, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return error;
  return IpcListener(std::move(acceptor));
}

std::optional<asio::ip::tcp::endpoint> IpcListener::tcp_local_endpoint() const {
  const auto* tcp_acceptor = std::get_if<TcpAcceptor>(&acceptor_);
  if (tcp_acceptor == nullptr) return std::nullopt;
  boost::system::error_code error;
  auto endpoint = tcp_acceptor->local_endpoint(error);
  if (error) return std::nullopt;
  return endpoint;
}

asio::awaitable<boost::system::result<IpcListener, BindError>> IpcListener::bind(fs::path path) {
  using Kind = BindError::Kind;
  const auto executor = co_await asio::this_coro::executor;

  if (has_nul(path)) co_return bind_error(Kind::Io, path, host::PathError::UnexpectedNul);
  if (path.empty()) {
    // An empty address would make the kernel pick an abstract name instead of failing.
    co_return bind_error(Kind::Io, path,
                         make_error_code(boost::system::errc::no_such_file_or_directory));
  }
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    co_return bind_error(Kind::Io, path, make_error_code(boost::system::errc::filename_too_long));
  }

  // Only a socket whose server is gone is replaced: taking the path over from a live server
  // would cut it off from every new client, and anything else there is not ours to delete.
  const auto occupant = inspect(path);
  if (!occupant) co_return bind_error(Kind::Io, path, occupant.error());
  switch (*occupant) {
    case Occupant::Nothing:
      break;
    case Occupant::LiveSocket:
      co_return bind_error(Kind::InUse, path, address_in_use());
    case Occupant::NotASocket:
      co_return bind_error(Kind::NotASocket, path, address_in_use());
    case Occupant::StaleSocket:
      // A failed removal shows as the bind's address-in-use error below.
      ::unlink(path.c_str());
      break;
  }

  UnixAcceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(asio::local::stream_protocol(), error);
  if (error) co_return bind_error(Kind::Io, path, error);
  // On Linux the socket file takes its mode from the socket itself at bind time (less the
  // umask), so the file never exists with wider permissions than its final ones.
  ::fchmod(acceptor.native_handle(), kSocketMode);
  acceptor.bind(asio::local::stream_protocol::endpoint(path.native()), error);
  if (error) co_return bind_error(Kind::Io, path, error);
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    // The file is ours and nobody can ever connect through it.
    ::unlink(path.c_str());
    co_return bind_error(Kind::Io, path, error);
  }

  host::set_socket_permissions(path);
  IpcListener listener(std::move(acceptor));
  // A connection whose peer is this process at this address is the gate itself (connect).
  listener.served_ = internal::ServedAddress(path.native());
  // Read at once: the file at the path is the one this bind made.
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) == 0 && S_ISSOCK(bound.st_mode)) {
    // From now on no scan of the socket directories takes this socket for a vantle's, by
    // whatever name or link it is reached: a Neural API server that probed its own socket would
    // register itself as a provider and forward calls to itself.
    listener.own_socket_ = host::OwnSocketClaim(host::FileIdentity{
        static_cast<std::uint64_t>(bound.st_dev), static_cast<std::uint64_t>(bound.st_ino)});
    listener.socket_file_.path_ = std::move(path);
    listener.socket_file_.device_ = bound.st_dev;
    listener.socket_file_.inode_ = bound.st_ino;
    listener.socket_file_.known_ = true;
  }
  co_return listener;
}

asio::awaitable<boost::system::result<IpcStream>> IpcListener::accept() {
  co_return co_await accept(co_await asio::this_coro::executor);
}

asio::awaitable<boost::system::result<IpcStream>> IpcListener::accept(
    asio::any_io_executor stream_executor) {
  constexpr auto use_result = asio::as_tuple(asio::use_awaitable);
  if (auto* unix_acceptor = std::get_if<UnixAcceptor>(&acceptor_)) {
    auto [error, socket] = co_await unix_acceptor->async_accept(stream_executor, use_result);
    if (error) co_return error;
    co_return IpcStream(std::move(socket));
  }
  auto [error, socket] =
      co_await std::get<TcpAcceptor>(acceptor_).async_accept(stream_executor, use_result);
  if (error) co_return error;
  co_return IpcStream(std::move(socket));
}

bool listens_here(std::string_view host, std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code error;
  const auto address = asio::ip::make_address(host, error);
  return !error && internal::is_served_here(asio::ip::tcp::endpoint(address, port));
}

std::string IpcListener::local_addr_text() const {
  boost::system::error_code error;
  if (const auto* unix_acceptor = std::get_if<UnixAcceptor>(&acceptor_)) {
    const auto endpoint = unix_acceptor->local_endpoint(error);
    if (error) return "unix://<unknown>";
    const std::string name = endpoint.path();
    if (name.empty()) return "(unnamed)";
    if (name.front() == '\0')
      return fmt::format("{} (abstract)", base::debug_quoted(name.substr(1)));
    return fmt::format("{} (pathname)", base::debug_quoted(name));
  }
  const auto endpoint = std::get<TcpAcceptor>(acceptor_).local_endpoint(error);
  if (error) return "tcp://<unknown>";
  return "tcp://" + tcp_address_text(endpoint);
}

}  // namespace halvex::core::ipc
