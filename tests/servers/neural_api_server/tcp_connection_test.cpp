/*
 * Checks how the server classes a TCP peer and what the first bytes of a connection lead to:
 * service in the clear, a rejection line or a silent close. The fixture opens a real loopback
 * connection, hands the accepted end to run_tcp_connection on the harness and keeps the client end
 * for the test. Tests set environment and flags before connecting, send opening bytes, read
 * replies or the close, and then check the outcome. Even refused connections must end with a
 * normal outcome.
 */
#include "servers/neural_api_server/connection/tcp_connection.hpp"

#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "servers/neural_api_server/connection/connection.hpp"
#include "servers/neural_api_server/connection/handshake_relay.hpp"
#include "servers/neural_api_server/connection_harness.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
using core::method_gate::CallerOrigin;
using test_harness::PeerEnd;
using test_harness::request_line;
using test_harness::ServerHarness;

TEST(TcpPeerOrigin, LoopbackAddressesAreLoopbackAndTheRestRemote) {
  struct Case {
    std::string address;
    CallerOrigin origin;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", CallerOrigin::Loopback}, {"127.200.3.4", CallerOrigin::Loopback},
      {"::1", CallerOrigin::Loopback},       {"::ffff:127.0.0.1", CallerOrigin::Loopback},
      {"10.0.0.1", CallerOrigin::Remote},    {"::ffff:192.168.1.1", CallerOrigin::Remote},
      {"2001:db8::1", CallerOrigin::Remote}, {"0.0.0.0", CallerOrigin::Remote},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_of_peer(asio::ip::make_address(c.address)), c.origin) << c.address;
  }
  // The brackets keep the port apart from the colons of an IPv6 address.
  EXPECT_EQ(peer_text(asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 80)), "[::1]:80");
}

class TcpConnectionTest : public ::testing::Test {
 protected:
  // Starts each test without a family id or enforcement setting. The security socket variables are
  // cleared and the socket directory is the harness's own, so settings of the machine do not leak
  // in. This body runs after the harness has been built.
  TcpConnectionTest() {
    env_.unset("FAMILY_ID");
    env_.unset("HALVEX_FAMILY_ID");
    env_.unset("HALVEX_ZRQN_ENFORCE");
    env_.unset("HALVEX_SECURITY_SOCKET");
    env_.unset("SECURITY_PROVIDER_SOCKET");
    env_.unset("XDG_RUNTIME_DIR");
    env_.set("HALVEX_SOCKET_DIR", harness_.dir().path().string());
  }

  // A real TCP connection on 127.0.0.1 served by the TCP task; the peer address the task gets is
  // the accepted socket's own. Returns the client's end.
  PeerEnd connect() {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The client
    // reads the chosen port back below.
    asio::ip::tcp::acceptor acceptor(
        harness_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(acceptor.local_endpoint().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The acceptor is already listening, so this blocking connect completes from the backlog
    // before accept is called, and one thread can play both sides. On failure the descriptor is
    // closed by hand because no PeerEnd owns it yet.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    asio::ip::tcp::socket accepted = acceptor.accept();
    // Read the address before the socket is moved into the stream; afterwards accepted no longer
    // holds the connection.
    peer_ = accepted.remote_endpoint();
    harness_.spawn(
        run_tcp_connection(harness_.server(), core::ipc::IpcStream(std::move(accepted)), peer_));
    return PeerEnd(fd);
  }

  // Members are destroyed in reverse order, so the harness goes before the log capture and the
  // environment scope, and both are still in place while the server shuts down.
  test_env::EnvScope env_;
  test_logs::LogCapture logs_{std::string(base::log_targets::kNeuralApiServerConnection)};
  ServerHarness harness_;
  asio::ip::tcp::endpoint peer_;
};

TEST_F(TcpConnectionTest, AcceptedPeerOn127IsLoopback) {
  auto client = connect();
  EXPECT_EQ(origin_of_peer(peer_.address()), CallerOrigin::Loopback);
  client.finish_sending();
  EXPECT_TRUE(harness_.outcome().has_value());
}

// The first connection opens with plain JSON and no signal bytes. It is closed without a reply
// even though no family id is set. Once the flag is set on the same server, the next connection is
// served.
TEST_F(TcpConnectionTest, UnsignalledClientIsServedOnlyWhenZrqnIsOptional) {
  {
    auto client = connect();
    client.send(request_line(1));
    EXPECT_TRUE(client.closed_without_data());
    EXPECT_TRUE(harness_.outcome().has_value());
  }
  harness_.server()->zrqn_optional = true;
  {
    auto client = connect();
    // Both requests go out in one write, so bytes read beyond the first line must be kept for the
    // second answer.
    client.send(request_line(1) + request_line(2));
    EXPECT_EQ(json::read(*client.read_line())->at("id"), 1);
    EXPECT_EQ(json::read(*client.read_line())->at("id"), 2);
    client.finish_sending();
    EXPECT_TRUE(harness_.outcome().has_value());
  }
}

TEST_F(TcpConnectionTest, ClearSignalIsServedInTheClearWhileZrqnIsNotEnforced) {
  // A family id with enforcement switched off: warn-only.
  env_.set("FAMILY_ID", "fam");
  env_.set("HALVEX_ZRQN_ENFORCE", "0");
  auto client = connect();
  // A negotiation request is an ordinary request here; the next line stays plain.
  client.send(std::string("\xEC\x01", 2) +
              R"({"jsonrpc":"2.0","method":"zrqn.negotiate","params":{},"id":1})"
              "\n" +
              request_line(2));
  // Only the id is compared, so the negotiation request may be answered with a result or an error;
  // what counts is that the following line is still read as plain text.
  EXPECT_EQ(json::read(*client.read_line())->at("id"), 1);
  EXPECT_EQ(json::read(*client.read_line())->at("id"), 2);
  client.finish_sending();
  EXPECT_TRUE(harness_.outcome().has_value());
}

TEST_F(TcpConnectionTest, ClearSignalDoesNotSkipTheHandshakeUnderEnforcement) {
  env_.set("FAMILY_ID", "fam");
  auto client = connect();
  client.send(std::string("\xEC\x01", 2) + request_line(7));
  // The expected line loses its last character, the newline, because read_line returns the text
  // without it.
  EXPECT_EQ(client.read_line(),
            enforced_rejection_line(request_line(7))
                .substr(0, enforced_rejection_line(request_line(7)).size() - 1));
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_TRUE(harness_.outcome().has_value());
}

TEST_F(TcpConnectionTest, MitoTagThatCannotBeCheckedDropsTheConnection) {
  auto client = connect();
  // The prefix is followed by a 32-byte tag and then by a valid request. That request must not be
  // answered, since the connection closes without sending data.
  client.send(std::string("\xED\x01", 2) + std::string(32, '\x01') + request_line(1));
  EXPECT_TRUE(client.closed_without_data());
  EXPECT_TRUE(harness_.outcome().has_value());
  // Looks for the exact message among all captured lines, so other messages on this target do not
  // affect the result.
  bool dropped = false;
  for (const auto& line : logs_.lines()) {
    dropped |= line.message == "TCP Tier 2 mito-tag validation failed — dropping connection";
  }
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace halvex::neural_api_server
