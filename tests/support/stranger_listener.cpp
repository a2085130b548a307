/*
 * Forks a child that switches to another uid, listens on a Unix or TCP socket, answers each
 * newline with a fixed line and copies what it reads into a pipe. start() prepares the address,
 * the reply and two pipes before the fork; one pipe tells the parent whether the child listens,
 * the other carries the record. received() connects as one more client, sends a marker and reads
 * the record up to it, which works only because the child serves one connection at a time. The
 * destructor kills and reaps the child.
 */
#include "support/stranger_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace halvex::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Ends what received() collects: the test's own connection sends it after everything else.
constexpr std::string_view kDrainMarker = "\x01stranger-listener-drain\x01\n";
// A connection that brings nothing for this long is closed, so no client can hold the child.
constexpr int kIdleMs = 5000;
// Bounds the wait for the child's start and, separately, the whole collection in received(). It is
// longer than kIdleMs, so one silent client ahead of the marker does not use it up.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// Crosses the pipe as raw bytes, which works because both ends are the same program after a fork.
// The zero defaults report a failure.
struct Ready {
  int listening = 0;
  std::uint16_t port = 0;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNIX;
};

// An abstract name wins over a path, and the TCP loopback address is used when neither is given.
// Throws std::invalid_argument when the text and its one zero byte do not fit sun_path.
Address address_of(const std::optional<std::string>& abstract_name,
                   const std::optional<std::string>& path, std::uint16_t port) {
  Address out;
  if (abstract_name || path) {
    auto* address = reinterpret_cast<sockaddr_un*>(&out.storage);
    address->sun_family = AF_UNIX;
    const std::string& text = abstract_name ? *abstract_name : *path;
    if (text.size() + 1 > sizeof address->sun_path) {
      throw std::invalid_argument("socket name too long: " + text);
    }
    // An abstract name starts with a zero byte and has none at its end; a path is the reverse.
    const std::size_t at = abstract_name ? 1 : 0;
    address->sun_path[0] = '\0';
    std::memcpy(address->sun_path + at, text.data(), text.size());
    // The length of an abstract address is part of its name, so trailing zeros must not be
    // counted. With sun_path at offset 2, the abstract name "abc" gives 2 + 1 + 3 = 6, and the
    // path "/a" gives 2 + 0 + 2 + 1 = 5.
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + text.size() +
                                        (abstract_name ? 0 : 1));
    out.family = AF_UNIX;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&out.storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one at bind.
    address->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    out.family = AF_INET;
  }
  return out;
}

// Writes to sockets and to the record pipe alike: send fails with ENOTSOCK on a pipe, and plain
// write takes over. Short writes are continued; an error ends the call without a report.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == ENOTSOCK) {
      const ssize_t plain = ::write(fd, data, size);
      if (plain <= 0) return;
      data += plain;
      size -= static_cast<std::size_t>(plain);
      continue;
    }
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// The child's whole life after the fork: only calls that are safe there (no allocation).
[[noreturn]] void serve_as(uid_t uid, std::optional<gid_t> group, const Address& address,
                           const std::string& reply, int ready_fd, int record_fd) {
  struct sigaction ignore {};
  // Plain write has no MSG_NOSIGNAL, so without this a write to a pipe whose reader has gone would
  // kill the child.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  Ready ready;
  int listener = -1;
  const gid_t groups[1] = {group.value_or(0)};
  // The uid must change last, since a process that has given up root can no longer set its groups.
  // The uid serves as the primary gid as well; `group` is only a supplementary one.
  if (::setgroups(group ? 1 : 0, groups) == 0 && ::setresgid(uid, uid, uid) == 0 &&
      ::setresuid(uid, uid, uid) == 0) {
    // Created after the switch, so the bind is checked against the new user's rights and a socket
    // file belongs to that user.
    listener = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener >= 0 &&
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
            0 &&
        ::listen(listener, 16) == 0) {
      ready.listening = 1;
      if (address.family == AF_INET) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        // Reads back the port actually bound, which the parent cannot know when it asked for port
        // 0.
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
          ready.port = ntohs(bound.sin_port);
        }
      }
    }
  }
  // A failure is reported too, so the parent learns of it at once instead of waiting out its
  // limit.
  if (::write(ready_fd, &ready, sizeof ready) != sizeof ready || ready.listening == 0) ::_exit(1);
  ::close(ready_fd);
  char buffer[4096];
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    for (;;) {
      pollfd wait{connection, POLLIN, 0};
      if (::poll(&wait, 1, kIdleMs) <= 0) break;
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      // Recorded before the reply goes out: a client that has seen its answer can count on its
      // request being in the pipe.
      write_all(record_fd, buffer, static_cast<std::size_t>(got));
      for (ssize_t i = 0; i < got; ++i) {
        // One reply per newline, however the bytes were split: "a\nb\n" gets two, and a line
        // without its end gets none yet.
        if (buffer[i] == '\n') write_all(connection, reply.data(), reply.size());
      }
    }
    ::close(connection);
  }
}

}  // namespace

std::optional<std::string> StrangerListener::unavailable_reason() {
  if (::geteuid() == 0) return std::nullopt;
  return "a listener of another user needs root to start, and this test runs as uid " +
         std::to_string(::geteuid());
}

struct StrangerListener::Where {
  std::optional<std::string> abstract_name = std::nullopt;
  std::optional<std::string> path = std::nullopt;
  std::uint16_t port = 0;
  std::optional<gid_t> group = std::nullopt;
};

StrangerListener StrangerListener::abstract(const std::string& name, std::string reply, uid_t uid) {
  return start({.abstract_name = name}, std::move(reply), uid);
}

StrangerListener StrangerListener::unix_path(const std::string& path, std::string reply,
                                             std::optional<gid_t> group, uid_t uid) {
  return start({.path = path, .group = group}, std::move(reply), uid);
}

StrangerListener StrangerListener::tcp(std::uint16_t port, std::string reply, uid_t uid) {
  return start({.port = port}, std::move(reply), uid);
}

StrangerListener StrangerListener::start(Where where, std::string reply, uid_t uid) {
  // Done before the fork because it may throw and allocate, which the child must not do; the
  // reply's newline is added early for the same reason.
  const Address address = address_of(where.abstract_name, where.path, where.port);
  const std::uint16_t port = where.port;
  reply.push_back('\n');
  int ready[2];
  int record[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(record, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("pipe failed");
  }
  // Owns the child and the record pipe from here on, so its destructor cleans up both.
  StrangerListener out;
  out.abstract_name_ = std::move(where.abstract_name);
  out.path_ = std::move(where.path);
  out.pid_ = ::fork();
  if (out.pid_ == 0) {
    ::close(ready[0]);
    ::close(record[0]);
    // Does not return, so the child never runs the destructors of the parent's objects.
    serve_as(uid, where.group, address, reply, ready[1], record[1]);
  }
  ::close(ready[1]);
  ::close(record[1]);
  out.record_fd_ = record[0];
  Ready told;
  pollfd wait{ready[0], POLLIN, 0};
  // The parent's copy of the write end is closed by now, so a child that dies early shows as end
  // of file, not as a timeout. A failed start does not throw; listening_ and port_ just keep their
  // initial values.
  if (out.pid_ > 0 && ::poll(&wait, 1, static_cast<int>(kWaitLimit.count() * 1000)) == 1 &&
      ::read(ready[0], &told, sizeof told) == sizeof told) {
    out.listening_ = told.listening != 0;
    // Unix sockets have port 0. For TCP the requested port stands, and a request for 0 takes the
    // one the child reported.
    out.port_ = out.abstract_name_ || out.path_ ? 0 : (port != 0 ? port : told.port);
  }
  ::close(ready[0]);
  return out;
}

// The source is left with -1 for both, so its destructor neither kills the child nor closes the
// pipe that now belong here.
StrangerListener::StrangerListener(StrangerListener&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      record_fd_(std::exchange(other.record_fd_, -1)),
      listening_(other.listening_),
      port_(other.port_),
      abstract_name_(std::move(other.abstract_name_)),
      path_(std::move(other.path_)) {}

StrangerListener::~StrangerListener() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaps the child so that no zombie stays behind; a signal may interrupt the wait, which is
    // then repeated.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (record_fd_ >= 0) ::close(record_fd_);
}

std::string StrangerListener::received() {
  if (!listening_) return {};
  // The child serves one connection after another: once it has read the marker this connection
  // brings, it has read every connection accepted before it to its end.
  const Address address = address_of(abstract_name_, path_, port_);
  const int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("the stranger's listener cannot be reached");
  }
  // The shutdown that follows gives the child an end of file, so it leaves this connection without
  // waiting for kIdleMs. The marker's newline draws a reply as well, which is not read here.
  write_all(fd, kDrainMarker.data(), kDrainMarker.size());
  ::shutdown(fd, SHUT_WR);

  std::string bytes;
  // One deadline for the whole loop: each poll gets only the time that is left.
  const auto give_up = Clock::now() + kWaitLimit;
  // Searches all bytes so far, as the marker may be split between two reads.
  while (bytes.find(kDrainMarker) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    pollfd wait{record_fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) != 1) {
      ::close(fd);
      throw std::runtime_error("the stranger did not take in its connections in time");
    }
    char buffer[4096];
    const ssize_t got = ::read(record_fd_, buffer, sizeof buffer);
    if (got <= 0) {
      ::close(fd);
      throw std::runtime_error("the stranger ended before it took in its connections");
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Cuts from the marker to the end. The bytes have left the pipe, so a later call returns only
  // what came after this one.
  bytes.erase(bytes.find(kDrainMarker));
  return bytes;
}

}  // namespace halvex::test_support
