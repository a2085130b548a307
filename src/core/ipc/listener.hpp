#pragma once

// The server side of the IPC transport: the listener on which halvex's servers accept
// connections, and the permission and group rules that let every process of the local
// composition (all members of one group) reach the sockets while other users cannot.
//
// Socket files get mode 0660 and socket directories 0770, both the group named by
// VELLIX_SOCKET_GROUP ("vellix" when unset). The owner of a path is never changed. Permission and
// group changes are best effort: when they fail the socket stays usable under the process's
// default mode and group.

#include "base/debug_form.hpp"
#include "core/ipc/connection.hpp"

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

// What a mode change applies to.
enum class UnixPathKind {
  Socket,     // a socket file: 0660
  Directory,  // a socket directory: 0770
};

// Paths that no system call can take.
enum class PathError {
  UnexpectedNul = 1,  // "file name contained an unexpected NUL byte"
};
const boost::system::error_category& path_error_category();
inline boost::system::error_code make_error_code(PathError error) {
  return {static_cast<int>(error), path_error_category()};
}

}  // namespace halvex::core::ipc

template <>
struct boost::system::is_error_code_enum<halvex::core::ipc::PathError> : std::true_type {};

namespace halvex::core::ipc {

// Sets the mode of `path` (following symbolic links) to 0660 for a socket, 0770 for a
// directory, repeating the change while a signal interrupts it. Fails with the operating-system
// error, or PathError::UnexpectedNul for a path holding a zero byte.
boost::system::result<void> set_unix_permissions(UnixPathKind kind,
                                                 const std::filesystem::path& path);

// Mode 0660 (a failure is logged at warn level) and then the socket group; never fails.
void set_socket_permissions(const std::filesystem::path& path);
// Mode 0770 and then the socket group; failures are logged at debug level; never fails.
void set_socket_dir_permissions(const std::filesystem::path& path);
// Gives `path` the socket group, leaving its owner alone. A group missing from /etc/group or a
// refused change is logged at debug level; never fails.
void set_socket_group(const std::filesystem::path& path);

// The name of the socket group: VELLIX_SOCKET_GROUP, else "vellix".
std::string socket_group_name();

// The id of the group named `group_name` in a file of /etc/group's format: the third field of
// the first line (split at every ':', without its "\n" or "\r\n") that has at least three fields
// and whose first field is the name. None when no line matches before the end of the file, a
// read error or the first line that is not valid UTF-8, when the file cannot be read, or when
// the matching line's id does not parse (see parse_group_id).
std::optional<std::uint32_t> find_group_id(const std::filesystem::path& group_file,
                                           std::string_view group_name);
// An unsigned 32-bit decimal number with an optional leading '+'; none for an empty field, a
// lone sign, any other character or a value above 4294967295.
std::optional<std::uint32_t> parse_group_id(std::string_view field);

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

// A listening socket. It owns its socket and closes it when it goes; the socket file of a Unix
// listener stays on disk until the next bind of the same path replaces it.
class IpcListener {
 public:
  using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;
  using TcpAcceptor = boost::asio::ip::tcp::acceptor;

  // Binds a Unix stream listener at `path` on the calling coroutine's executor. A socket left
  // at the path by a server that is gone (it refuses connections) is removed first; a socket on
  // which a server still accepts connections, or anything that is not a socket, makes the bind
  // fail naming the path. The directory must exist; it is not created. The new socket gets its
  // mode and group through set_socket_permissions.
  static boost::asio::awaitable<boost::system::result<IpcListener, BindError>> bind(
      std::filesystem::path path);

  // A TCP listener that its creator has already bound and set listening.
  explicit IpcListener(TcpAcceptor acceptor);

  IpcListener(IpcListener&&) noexcept = default;
  IpcListener& operator=(IpcListener&&) noexcept = default;

  // The next connection: a Unix stream from a Unix listener, a TCP stream from a TCP listener
  // (the peer's address is not kept). Waits while no connection is pending. A failed accept
  // (too many open files, say) returns its error and leaves the listener usable: the accept loop
  // simply calls again. One accept at a time per listener.
  boost::asio::awaitable<boost::system::result<IpcStream>> accept();

  bool is_unix() const { return std::holds_alternative<UnixAcceptor>(acceptor_); }

  // The listener's own address for log lines: "\"/run/vellix/x.sock\" (pathname)",
  // "(unnamed)" or "unix://<unknown>" for a Unix listener; "tcp://127.0.0.1:9000" or
  // "tcp://<unknown>" for a TCP listener.
  std::string local_addr_text() const;

 private:
  explicit IpcListener(UnixAcceptor acceptor);

  std::variant<UnixAcceptor, TcpAcceptor> acceptor_;
};

}  // namespace halvex::core::ipc
