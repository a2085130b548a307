#pragma once

// A Unix socket file for the tests of socket sweeps: one that is listening, or one that refuses
// every connection.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace halvex::test_support {

// A Unix socket bound at `path`; listening (live) or closed at once, which leaves the file of a
// socket that refuses every connection (dead). A failed bind or listen fails the test.
class BoundSocket {
 public:
  BoundSocket(const std::filesystem::path& path, bool listening)
      : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
    if (listening) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    } else {
      close();
    }
  }
  ~BoundSocket() { close(); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

}  // namespace halvex::test_support
