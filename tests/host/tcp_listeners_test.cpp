// Reading the owners of TCP listeners from the kernel's socket tables.

#include "host/tcp_listeners.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

// Put before every case's table below, so the "header only" case holds this heading twice and
// "empty text" holds it once.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One table line with the given local address, state and uid (port 9905 is 26B1 in hex).
std::string line(const std::string& local, const std::string& state, const std::string& uid) {
  // The uid is the eighth blank-separated field here, although it is the tenth heading: the two
  // queue sizes and the timer pair are each joined by a colon.
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " +
         uid +
         "        0 41234 1 0000000000000000 100 0 "
         "0 10 0\n";
}

// Only state 0A, a listening socket, counts. A line that cannot be parsed is skipped without
// spoiling the lines around it.
TEST(TcpListenerOwners, TableLinesGiveTheOwnersOfListenersOnThePort) {
  struct Case {
    std::string label;
    std::string table;
    // In table order, since vectors are compared element by element.
    std::vector<std::uint32_t> owners;
  };
  // An IPv6 address takes 32 hex digits and an IPv4 address 8. Other lengths are refused, such as
  // the 10 digits of 7F000001FF below.
  const std::string v6_loopback = "00000000000000000000000001000000:26B1";
  const std::vector<Case> cases = {
      {"own uid on loopback", line("0100007F:26B1", "0A", "1000"), {1000}},
      {"root on the wildcard address", line("00000000:26B1", "0A", "0"), {0}},
      {"other uid on an interface address", line("0200000A:26B1", "0A", "65534"), {65534}},
      {"lower-case hex port", line("0100007F:26b1", "0A", "1000"), {1000}},
      {"established connection, not a listener", line("0100007F:26B1", "01", "1000"), {}},
      {"time-wait entry", line("0100007F:26B1", "06", "0"), {}},
      {"listener on another port", line("0100007F:26B2", "0A", "1000"), {}},
      {"port in the remote column only",
       "   0: 0100007F:9C40 0100007F:26B1 0A 00000000:00000000 00:00000000 00000000  1000 0 1\n",
       {}},
      {"IPv6 loopback", line(v6_loopback, "0A", "1001"), {1001}},
      {"two listeners, both reported",
       line("0100007F:26B1", "0A", "1000") + line("0200000A:26B1", "0A", "65534"),
       {1000, 65534}},
      {"header only", kHeader, {}},
      {"empty text", "", {}},
      {"truncated line", "   0: 0100007F:26B1 00000000:0000 0A 00000000:00000000\n", {}},
      {"uid not a number", line("0100007F:26B1", "0A", "root"), {}},
      {"uid out of range", line("0100007F:26B1", "0A", "99999999999"), {}},
      {"address without a port", line("0100007F", "0A", "1000"), {}},
      {"address of the wrong length", line("7F000001FF:26B1", "0A", "1000"), {}},
      {"port not hex", line("0100007F:26G1", "0A", "1000"), {}},
      {"malformed line among good ones",
       line("0100007F:26B1", "0A", "1000") + "garbage\n" + line("00000000:26B1", "0A", "0"),
       {1000, 0}},
      {"no final line feed",
       [&] {
         std::string text = line("0100007F:26B1", "0A", "1000");
         // Drops the line feed, so the last line must be read even when nothing ends it.
         text.pop_back();
         return text;
       }(),
       {1000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listener_owners_in_table(kHeader + c.table, 9905), c.owners) << c.label;
  }
}

TEST(TcpListenerOwners, ALiveListenerOfThisProcessIsShownWithItsOwner) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, which lets the kernel pick a free one at bind and avoids clashes with
  // other programs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Overwrites the address with the one really bound, the only way to learn the port the kernel
  // chose.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Socket addresses hold the port in network byte order, while tcp_listener_owners takes it in
  // host order.
  const std::uint16_t port = ntohs(address.sin_port);
  // Bound but not yet listening: not a listener.
  EXPECT_TRUE(tcp_listener_owners(port).empty());
  ASSERT_EQ(::listen(fd, 1), 0);
  // Exactly one entry is expected, and its owner is the effective user, who created the socket.
  EXPECT_EQ(tcp_listener_owners(port), std::vector<std::uint32_t>{::geteuid()});
  ::close(fd);
  // The listener never accepted a connection, so closing it leaves no entry behind for the port.
  EXPECT_TRUE(tcp_listener_owners(port).empty());
}

}  // namespace
}  // namespace halvex::host
