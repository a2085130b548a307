#include "core/ipc/socket_probe.hpp"

#include "core/ipc/internal/peer_refusal.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvex::core::ipc {

boost::system::result<SocketListener> probe_socket_listener(const std::filesystem::path& path) {
  sockaddr_un address{};
  const std::string& text = path.native();
  if (text.empty() || text.find('\0') != std::string::npos) {
    return make_error_code(boost::system::errc::invalid_argument);
  }
  if (text.size() >= sizeof(address.sun_path)) {
    return make_error_code(boost::system::errc::filename_too_long);
  }
  address.sun_family = AF_UNIX;
  text.copy(address.sun_path, text.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
  // A Unix-domain connect never waits for the peer: it completes, or fails with EAGAIN when the
  // listener's backlog is full, which also means that a server is there.
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int connect_errno = rc == 0 ? 0 : errno;
  // The credentials of the listener are there as soon as the connect has completed.
  const auto refusal = rc == 0 ? internal::unix_peer_refusal(fd, false, false) : std::nullopt;
  ::close(fd);
  if (refusal) {
    return refusal->kind == internal::PeerRefusal::Kind::Stranger ? SocketListener::Stranger
                                                                  : SocketListener::Own;
  }
  switch (connect_errno) {
    case 0:
    case EAGAIN:
    case EINPROGRESS:
      return SocketListener::Accepting;
    case ECONNREFUSED:
      return SocketListener::Refusing;
    case ENOENT:
      return SocketListener::Missing;
    default:
      return boost::system::error_code(connect_errno, boost::system::system_category());
  }
}

}  // namespace halvex::core::ipc
