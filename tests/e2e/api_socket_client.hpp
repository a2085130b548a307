#pragma once

// A byte-level client for the HTTP API's Unix socket, which wants the two signal bytes before any
// protocol, and for its TCP port: the tests write exactly the bytes they mean (signal, request
// lines, an HTTP/2 preface) and read what comes back with a bound on every wait.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace halvex::test_support::api_socket {

// The two bytes the API socket wants first: a tier byte, then a version byte.
inline constexpr std::string_view kSignal{"\xEC\x01", 2};

class Connection {
 public:
  // One attempt to connect to the Unix socket file at `path`.
  static std::optional<Connection> open(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    Connection connection(fd);
    // A connect waits while the listener's backlog is full; not for ever.
    const timeval send_limit{10, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      return std::nullopt;
    }
    return connection;
  }

  // One attempt to connect to `port` on 127.0.0.1. A small `receive_buffer` makes a client that
  // never reads push back on the server sooner; 0 keeps the system's.
  static std::optional<Connection> open_tcp(std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    Connection connection(fd);
    if (receive_buffer > 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return std::nullopt;
    }
    return connection;
  }

  // Connects as soon as the socket accepts, trying until `limit` has passed; a refused or
  // missing socket is a server still starting.
  static std::optional<Connection> open_when_up(const std::string& path,
                                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto connection = open(path)) return connection;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Connection() { close(); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads until `enough` holds for everything read so far, the peer closes, or `limit` passes;
  // returns all that was read.
  std::string read_until(const std::function<bool(std::string_view)>& enough,
                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (!enough(got)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd waiting{fd_, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buffer[8192];
      const ssize_t count = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        closed_ = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(count));
    }
    return got;
  }

  // Everything until the peer closes the connection, or what came within `limit`.
  std::string read_to_end(std::chrono::milliseconds limit) {
    return read_until([](std::string_view) { return false; }, limit);
  }

  // True once a read found the connection closed by the peer.
  bool closed_by_peer() const { return closed_; }

  // Whether the peer closes the connection within `limit`; what it sends meanwhile is dropped.
  bool closed_within(std::chrono::milliseconds limit) {
    (void)read_to_end(limit);
    return closed_;
  }

  // Sends all of `bytes`, waiting at most `limit` for room whenever the socket has none: false
  // when the peer took nothing more in that time, or the connection failed.
  bool send_within(std::string_view bytes, std::chrono::milliseconds limit) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd writable{fd_, POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(limit.count())) <= 0) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Whether the peer closes its end of the connection (or resets it) within `limit`, told
  // without reading anything it sent.
  bool hangs_up_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd watched{fd_, POLLRDHUP, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
      if (left.count() <= 0) return false;
    }
  }
  bool hung_up() { return hangs_up_within(std::chrono::milliseconds(0)); }

  // Whether the peer has closed the connection already, without waiting; what it sent is dropped.
  bool closed_now() {
    if (closed_) return true;
    for (;;) {
      char buffer[4096];
      const ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count > 0) continue;
      if (count < 0 && errno == EINTR) continue;
      if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return closed_;
    }
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
  bool closed_ = false;
};

// A GET of `target` on the API socket at `path` (signal first, then one HTTP/1.1 request that
// asks the server to close afterwards, with the header lines `headers`, each ending in CRLF),
// once the socket accepts; the whole response, or what came within `limit`. Empty when the
// socket never accepted.
inline std::string get_over_api_socket(const std::string& path, std::string_view target,
                                       std::chrono::milliseconds limit,
                                       std::string_view headers = {}) {
  auto connection = Connection::open_when_up(path, limit);
  if (!connection) return {};
  std::string request(kSignal);
  request.append("GET ").append(target).append(" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n");
  request.append(headers).append("\r\n");
  if (!connection->send(request)) return {};
  return connection->read_to_end(limit);
}

// HTTP/2 frames written by hand: a 9-byte header, then the payload.
inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                            std::string_view payload) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 16; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((stream >> shift) & 0xFF));
  }
  frame.append(payload);
  return frame;
}

// One masked WebSocket text frame of up to 65,535 bytes (a zero mask leaves the payload as it is).
inline std::string ws_text_frame(std::string_view text) {
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(text.size() & 0xFF));
  }
  frame.append(4, '\0');
  frame.append(text);
  return frame;
}

// The upgrade request of the HTTP API's event WebSocket.
inline constexpr std::string_view kWsUpgrade =
    "GET /api/v1/events/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

}  // namespace halvex::test_support::api_socket
