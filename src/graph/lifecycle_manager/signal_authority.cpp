#include "graph/lifecycle_manager/signal_authority.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace halvex::lifecycle_manager {

std::optional<pid_t> listener_pid(const std::filesystem::path& path) {
  const std::string& text = path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> listener;
  // A Unix stream connect either completes at once or fails with EAGAIN on a full backlog; the
  // non-blocking socket keeps a busy listener from stalling the caller's event loop.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
        length == sizeof(credentials) && credentials.pid > 0) {
      listener = credentials.pid;
    }
  }
  ::close(fd);
  return listener;
}

bool may_signal(pid_t pid, PidOrigin origin, const std::filesystem::path& socket_path) {
  // Whatever a record says, this process never signals itself: a record at one of the gate's own
  // sockets names the gate, whose listener is this process.
  if (pid == ::getpid()) return false;
  if (origin == PidOrigin::kStartedByHalvex) return true;
  const auto listener = listener_pid(socket_path);
  return listener && *listener == pid;
}

bool process_gone(pid_t pid) {
  // A child of ours that has ended stays signallable until it is reaped, and its reaping belongs
  // to whoever holds its handle (the nucleus logs each exit as it reaps it). WNOWAIT looks at the
  // ended child and leaves it to be reaped; for a process that is not our child waitid fails
  // with ECHILD and the checks below decide.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid) {
    return true;
  }
  if (::kill(pid, 0) != 0) return true;
  // "<pid> (<comm>) <state> ...": the command name may hold blanks and parentheses, so the state
  // is the first field after the last ')'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace halvex::lifecycle_manager
