#pragma once

// What the HTTP API's end-to-end tests share: a port held or picked on 127.0.0.1, and the
// response that `curl -i` prints, taken apart.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::test_support {

// A TCP socket listening on 127.0.0.1 at a port the system picked, closed with the object.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago, for a server to bind.
inline std::uint16_t free_port() { return HeldPort().port(); }

// One HTTP/1.1 response as curl -i prints it; header names in lower case.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string raw;
};

inline Reply parse_reply(std::string_view raw) {
  Reply reply;
  reply.raw = std::string(raw);
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return reply;
  reply.body = std::string(raw.substr(head_end + 4));
  std::string_view head = raw.substr(0, head_end);
  bool first = true;
  while (!head.empty()) {
    const auto end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(std::min(end + 2, head.size()));
    if (first) {
      first = false;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        reply.status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers[name] = std::string(value);
  }
  return reply;
}

}  // namespace halvex::test_support
