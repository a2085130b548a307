/*
 * Builds raw Unix socket addresses and drives blocking test clients over Unix or TCP connections.
 * Unix connects go through unix_address and connect_unix_fd, which leave the cause of a failure in
 * errno for the caller to put into words. LineClient owns one descriptor and a buffer of bytes
 * received but not yet handed out; read_line fills the buffer and cuts lines off its front. A call
 * is one send followed by one read_line, and it takes that line as its answer without comparing
 * ids, so earlier lines must have been read before it.
 */
#include "support/unix_socket.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <fmt/format.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>

namespace halvex::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// A test client never needs more; a runaway peer must not exhaust the test's memory.
constexpr std::size_t kMaxClientLine = 64 * 1024 * 1024;

// Reads errno, so it must run before any other call that could change it.
std::string os_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Connects a new Unix stream socket; -1 with errno set on failure.
int connect_unix_fd(const std::string& path) {
  const auto address = unix_address(path);
  if (!address) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address->data(), address->length) != 0) {
    const int saved = errno;
    ::close(fd);
    // The callers report the errno of connect, which close may have overwritten.
    errno = saved;
    return -1;
  }
  return fd;
}

// Never negative, because poll takes a negative timeout as "wait forever". Parts of a millisecond
// are dropped, so 0.9 ms left gives 0.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

// With the 108 bytes of sun_path, a path may have 107 bytes plus its terminator, and "@" plus a
// 107-byte name fits exactly. Counted after the family field, "/tmp/s" has length 7 and "@abc" has
// length 4.
boost::system::result<UnixAddress, SupportError> unix_address(std::string_view where) {
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  const bool abstract = !where.empty() && where.front() == '@';
  // A path needs room for its terminating zero byte; an abstract name has none, and its "@"
  // stands for the leading zero byte.
  if (where.size() + (abstract ? 0 : 1) > sizeof out.address.sun_path) {
    auto error = SupportError::because(fmt::format("Unix socket address too long: {}", where));
    // Set last, as formatting the message may itself touch errno; connect_unix_fd passes this
    // value on to its caller.
    errno = ENAMETOOLONG;
    return error;
  }
  if (abstract) {
    // The abstract namespace: a leading zero byte, then the name, without a terminator.
    std::memcpy(out.address.sun_path + 1, where.data() + 1, where.size() - 1);
    // The length must be exact: in an abstract name every counted byte belongs to the name, so
    // counting the zero padding would give another name.
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  } else {
    // The terminator is already there, because the address starts out zeroed.
    std::memcpy(out.address.sun_path, where.data(), where.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size() + 1);
  }
  return out;
}

// Tries at least once, even when the deadline has passed. A successful probe is a real connection,
// closed at once, so the listener may see a client that sends nothing.
bool wait_for_unix_socket(const std::string& path, Deadline deadline, ChildProcess* child) {
  for (;;) {
    const int fd = connect_unix_fd(path);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (child != nullptr && !child->running()) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

boost::system::result<LineClient, SupportError> LineClient::connect_unix(const std::string& path,
                                                                         bool connection_signal) {
  const int fd = connect_unix_fd(path);
  if (fd < 0) return SupportError::because(os_error("connect " + path));
  LineClient client(fd);
  if (connection_signal) {
    // The client already owns the descriptor, so returning the error closes it.
    if (auto sent = client.send_raw("\xEC\x01"); !sent) return sent.error();
  }
  return client;
}

// Tries the resolved addresses in turn until one connects, since a host name may have both IPv6
// and IPv4 addresses. On failure the message carries the error of the last connect that was
// refused.
boost::system::result<LineClient, SupportError> LineClient::connect_tcp(const std::string& host,
                                                                        std::uint16_t port,
                                                                        bool connection_signal) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return SupportError::because(fmt::format("resolve {}: {}", host, ::gai_strerror(rc)));
  }
  int fd = -1;
  std::string failure = "no address";
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      failure = std::strerror(errno);
      ::close(fd);
      // Back to -1, so that the loop goes on to the next address and a closed descriptor is never
      // used.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return SupportError::because(fmt::format("connect {}:{}: {}", host, port, failure));
  LineClient client(fd);
  if (connection_signal) {
    if (auto sent = client.send_raw("\xEC\x01"); !sent) return sent.error();
  }
  return client;
}

// The source is left with -1, so its destructor closes nothing.
LineClient::LineClient(LineClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      next_id_(other.next_id_) {}

LineClient& LineClient::operator=(LineClient&& other) noexcept {
  // Without this check, assigning a client to itself would close its own connection.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    next_id_ = other.next_id_;
  }
  return *this;
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

// One send may take only part of the bytes, so the rest is sent in further rounds. MSG_NOSIGNAL
// makes a closed peer an ordinary error instead of a SIGPIPE that would end the test process.
boost::system::result<void, SupportError> LineClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SupportError::because(os_error("send"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

boost::system::result<void, SupportError> LineClient::send_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return send_raw(line);
}

boost::system::result<std::optional<std::string>, SupportError> LineClient::read_line(
    std::chrono::milliseconds timeout) {
  // Fixed once for the whole call, so a peer that trickles bytes cannot extend the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer comes first, since one recv may bring several lines: after "a\nb" this returns
    // "a" and keeps "b" for the next call.
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return std::optional<std::string>(std::move(line));
    }
    if (buffer_.size() > kMaxClientLine) return SupportError::because("answer line too long");
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return SupportError::because(os_error("poll"));
    if (polled == 0) {
      // Bytes of an unfinished line stay in the buffer, so a later call can still complete it.
      return SupportError::because(fmt::format("no complete line within {} ms", timeout.count()));
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as the peer closing, the same as an orderly end.
    if (n < 0 && errno == ECONNRESET) return std::optional<std::string>();
    if (n < 0) return SupportError::because(os_error("recv"));
    if (n == 0) return std::optional<std::string>();  // closed, with a partial line at most
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Part of a line in the buffer is enough for true, so read_line may still have to wait afterwards.
bool LineClient::input_waiting() const {
  if (!buffer_.empty()) return true;
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

boost::system::result<boost::json::value, SupportError> LineClient::call(
    std::string_view method, const boost::json::value& params, std::chrono::milliseconds timeout) {
  std::string request = R"({"jsonrpc":"2.0","method":)";
  json::write_string(request, method);
  request += R"(,"params":)";
  json::write(request, params);
  request += R"(,"id":)";
  // The id is used up even when the exchange fails; the first call sends 1.
  json::write_int(request, next_id_++);
  request += "}";
  if (auto sent = send_line(request); !sent) return sent.error();
  auto line = read_line(timeout);
  if (!line) return line.error();
  // The outer result tells of a failed read, the inner optional of a closed connection; a call
  // treats both as errors.
  if (!*line)
    return SupportError::because(fmt::format("{}: connection closed before an answer", method));
  auto answer = json::read(**line);
  if (!answer) {
    return SupportError::because(
        fmt::format("{}: unreadable answer: {}", method, answer.error().message));
  }
  return std::move(*answer);
}

}  // namespace halvex::test_support
