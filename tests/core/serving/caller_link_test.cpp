/*
 * Checks that a link, given the server's descriptor and its transport, can tell whether the client
 * has left. For each case a real pair of connected sockets is made, the client's end acts, and the
 * link is then asked from the server's end. Waiting data or a client that has merely stopped
 * sending must not count as leaving, while a close or a reset must. The Connection has to outlive
 * the link, since its destructor closes the descriptor the link looks at.
 */
#include "core/serving/caller_link.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace halvex::core::serving {
namespace {

using Transport = CallerLink::Transport;

// A connected pair of sockets: the server's end, which the link looks at, and the client's.
struct Connection {
  // -1 marks an end that is not open: closing skips it, and the test stops if the server's end is
  // still -1 after setup.
  int server = -1;
  int client = -1;

  explicit Connection(Transport transport) {
    if (transport == Transport::Unix) {
      std::array<int, 2> fds{};
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) == 0) {
        server = fds[0];
        client = fds[1];
      }
      return;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    // The port in the address is 0, so bind picks a free one; getsockname writes it back for
    // connect to use.
    if (listener >= 0 && ::bind(listener, raw, length) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, raw, &length) == 0) {
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The kernel completes a loopback connect from the listener's backlog, so one thread can
      // connect first and accept afterwards without blocking itself.
      if (::connect(client, raw, length) == 0) server = ::accept(listener, nullptr, nullptr);
    }
    if (listener >= 0) ::close(listener);
  }
  ~Connection() {
    if (server >= 0) ::close(server);
    close_client();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Forgetting the descriptor matters because the destructor calls this again: by then the same
  // number could belong to another socket.
  void close_client() {
    if (client >= 0) ::close(client);
    client = -1;
  }
};

struct Case {
  std::string name;
  Transport transport;
  std::function<void(Connection&)> client_does;
  bool gone;
};

TEST(CallerLink, TellsAClientThatLeftFromOneThatWaits) {
  const auto send_request = [](Connection& c) { ASSERT_EQ(::write(c.client, "{}\n", 3), 3); };
  const auto shut_sending = [](Connection& c) { ::shutdown(c.client, SHUT_WR); };
  const auto close_it = [](Connection& c) { c.close_client(); };
  const auto send_then_close = [&](Connection& c) {
    send_request(c);
    c.close_client();
  };
  const auto reset_it = [](Connection& c) {
    // Lingering switched on with a timeout of zero makes close send a reset instead of the
    // ordinary end of stream.
    const linger abort_on_close{1, 0};
    ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    c.close_client();
  };
  const std::vector<Case> cases = {
      {"unix, waiting", Transport::Unix, [](Connection&) {}, false},
      {"unix, another request on the way", Transport::Unix, send_request, false},
      {"unix, done sending, waiting for the answer", Transport::Unix, shut_sending, false},
      {"unix, closed", Transport::Unix, close_it, true},
      {"unix, closed with a request unread", Transport::Unix, send_then_close, true},
      {"tcp, waiting", Transport::Tcp, [](Connection&) {}, false},
      {"tcp, another request on the way", Transport::Tcp, send_request, false},
      {"tcp, closed", Transport::Tcp, close_it, true},
      {"tcp, reset", Transport::Tcp, reset_it, true},
  };
  for (const auto& c : cases) {
    Connection connection(c.transport);
    ASSERT_GE(connection.server, 0) << c.name;
    c.client_does(connection);
    // A TCP close reaches the server's end through the loopback: a leaving client is looked at
    // (a bounded number of times) until it shows.
    const CallerLink link(connection.server, c.transport);
    bool gone = link.gone();
    // Only cases expected to end are asked again, for about one second at most (100 waits of 10
    // ms).
    for (int i = 0; i < 100 && c.gone && !gone; ++i) {
      ::usleep(10'000);
      gone = link.gone();
    }
    EXPECT_EQ(gone, c.gone) << c.name;
  }
}

TEST(CallerLink, ARequestFromNoConnectionKeepsItsCaller) { EXPECT_FALSE(CallerLink().gone()); }

}  // namespace
}  // namespace halvex::core::serving
