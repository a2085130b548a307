#pragma once

// The server side of the IPC transport: the listener on which halvex's servers accept
// connections. A bound socket gets the socket permissions of host/socket_permissions.hpp and is
// one of the gate's own sockets (host/own_sockets.hpp) while its listener lives.

#include "base/debug_form.hpp"
#include "core/ipc/connection.hpp"
#include "core/ipc/internal/served_addresses.hpp"
#include "host/own_sockets.hpp"
#include "host/socket_permissions.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace halvex::core::ipc {

// Why a Unix socket path could not be bound.
struct BindError {
  enum class Kind {
    InUse,       // a server accepts connections on the socket at the path
    NotASocket,  // something other than a socket is at the path; it is left alone
    Io,          // the bind, or the inspection of the path before it, failed
  };

  Kind kind = Kind::Io;
  std::filesystem::path path;
  // The operating-system error; the address-in-use error for InUse and NotASocket.
  boost::system::error_code error;

  // "Socket /run/vellix/x.sock is in use by a running server",
  // "Refusing to replace /run/vellix/x.sock: it is not a socket",
  // "/run/vellix/x.sock: No such file or directory"
  std::string message() const;
  base::DebugForm debug_form() const;
};

// What removing a listener's socket file found at its path.
enum class SocketFileRemoval {
  Removed,     // the very socket the listener bound; it is gone now
  Gone,        // nothing (or nothing the listener bound: a TCP listener has no file)
  NotASocket,  // a file that is not a socket has taken the path; it is left alone
  Replaced,    // another socket has taken the path (another server bound it); it is left alone
};

// The socket file a Unix listener bound, known by its device and inode as well as by its path:
// removing it never removes what someone else put at the path since, a running server's socket
// least of all.
class BoundSocketFile {
 public:
  BoundSocketFile() = default;

  const std::filesystem::path& path() const { return path_; }

  // Unlinks the path while it still holds this very socket; the system's error when the unlink
  // fails.
  boost::system::result<SocketFileRemoval> remove() const;

 private:
  friend class IpcListener;

  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  bool known_ = false;
};

// Removes a bound socket file (BoundSocketFile::remove) when it goes, however its scope ends: a
// return, an exception or the destruction of the coroutine frame that holds it.
class SocketFileRemover {
 public:
  explicit SocketFileRemover(BoundSocketFile file) : file_(std::move(file)) {}
  SocketFileRemover(const SocketFileRemover&) = delete;
  SocketFileRemover& operator=(const SocketFileRemover&) = delete;
  ~SocketFileRemover() { (void)file_.remove(); }

 private:
  BoundSocketFile file_;
};

// A listening socket. It owns its socket and closes it when it goes; the socket file of a Unix
// listener stays on disk until its owner removes it through socket_file(), or the next bind of
// the same path finds it refusing connections and replaces it.
class IpcListener {
 public:
  using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;
  using TcpAcceptor = boost::asio::ip::tcp::acceptor;

  // Binds a Unix stream listener at `path` on the calling coroutine's executor. A socket left
  // at the path by a server that is gone (it refuses connections) is removed first; a socket on
  // which a server still accepts connections, or anything that is not a socket, makes the bind
  // fail naming the path. The directory must exist; it is not created. The new socket gets its
  // mode and group through set_socket_permissions, and is recorded as one of this process's own
  // sockets (host::is_own_socket) until the listener goes.
  static boost::asio::awaitable<boost::system::result<IpcListener, BindError>> bind(
      std::filesystem::path path);

  // A TCP listener that its creator has already bound and set listening. Its address is one of
  // this process's own until the listener goes: a connection there is the gate itself (connect).
  explicit IpcListener(TcpAcceptor acceptor);

  // Binds a TCP listener at `address` on `executor` (port 0: a port the system chooses), the
  // address reused as a restarted server needs, and sets it listening, as the constructor above
  // takes it; the system's error of the step that failed.
  static boost::system::result<IpcListener> bind_tcp(boost::asio::any_io_executor executor,
                                                     const boost::asio::ip::tcp::endpoint& address);

  IpcListener(IpcListener&&) noexcept = default;
  IpcListener& operator=(IpcListener&&) noexcept = default;

  // The next connection: a Unix stream from a Unix listener, a TCP stream from a TCP listener
  // (the peer's address is not kept). Waits while no connection is pending. A failed accept
  // (too many open files, say) returns its error and leaves the listener usable: the accept loop
  // simply calls again. One accept at a time per listener.
  boost::asio::awaitable<boost::system::result<IpcStream>> accept();
  // The same, with the accepted stream's I/O bound to `stream_executor` (another event loop).
  boost::asio::awaitable<boost::system::result<IpcStream>> accept(
      boost::asio::any_io_executor stream_executor);

  bool is_unix() const { return std::holds_alternative<UnixAcceptor>(acceptor_); }

  // The socket file this listener bound; none for a TCP listener.
  const BoundSocketFile& socket_file() const { return socket_file_; }

  // The address and port a TCP listener is bound to; none for a Unix listener, or when the
  // system cannot tell.
  std::optional<boost::asio::ip::tcp::endpoint> tcp_local_endpoint() const;

  // The listener's own address for log lines: "\"/run/vellix/x.sock\" (pathname)",
  // "(unnamed)" or "unix://<unknown>" for a Unix listener; "tcp://127.0.0.1:9000" or
  // "tcp://<unknown>" for a TCP listener.
  std::string local_addr_text() const;

 private:
  explicit IpcListener(UnixAcceptor acceptor);

  std::variant<UnixAcceptor, TcpAcceptor> acceptor_;
  BoundSocketFile socket_file_;
  host::OwnSocketClaim own_socket_;
  internal::ServedAddress served_;
};

// Whether one of this process's TCP listeners takes connections to `host`, an IP address of this
// machine as text (brackets around an IPv6 one allowed), at `port`: the gate itself, which a scan
// of ports passes over as a scan of the socket directories passes over the gate's own sockets.
// False for a host that is no IP address.
bool listens_here(std::string_view host, std::uint16_t port);

}  // namespace halvex::core::ipc
