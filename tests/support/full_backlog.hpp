#pragma once

// A Unix socket whose listener never accepts and whose backlog is full: a connect to it finds no
// room for as long as the listener lives, as a peer too busy to take another connection.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace halvex::test_support {

class FullBacklog {
 public:
  explicit FullBacklog(const std::string& path)
      : listener_(::socket(AF_UNIX, SOCK_STREAM, 0)), filler_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    EXPECT_EQ(::bind(listener_, at, sizeof(address)), 0) << path;
    EXPECT_EQ(::listen(listener_, 0), 0);
    EXPECT_EQ(::connect(filler_, at, sizeof(address)), 0) << "the one place of the backlog";
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(listener_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

 private:
  int listener_;
  int filler_;
};

}  // namespace halvex::test_support
