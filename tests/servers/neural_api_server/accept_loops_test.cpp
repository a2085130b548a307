// The accept loops over real sockets in the test's own directory: clients are served, the
// connection bound refuses the surplus without disturbing the others, and the stop signal ends
// the loops, removes the socket file and closes the clients still connected.

#include "servers/neural_api_server/connection/accept_loops.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "servers/neural_api_server/connection_harness.hpp"
#include "support/env_scope.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_harness::kSignal;
using test_harness::PeerEnd;
using test_harness::ServerHarness;

// fmt prints doubled braces as single ones, and the newline ends the request: ("auth.mode", 1)
// gives {"jsonrpc":"2.0","method":"auth.mode","id":1} plus a line feed.
std::string request_line(std::string_view method, int id) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","id":{}}})", method, id) + "\n";
}

// Prefix and request go out in a single send. A missing line, unreadable JSON or a non-object
// answer comes back as an empty object, so the caller's check for "result" fails as an ordinary
// expectation.
boost::json::object reply_to(PeerEnd& client, std::string_view method, int id,
                             const std::string& prefix = "") {
  client.send(prefix + request_line(method, id));
  const auto line = client.read_line();
  if (!line) return {};
  auto value = json::read(*line);
  if (!value || !value->is_object()) return {};
  return value->as_object();
}

TEST(AcceptLoopLabels, ZrqnPolicyAndRequirementFollowTheirInputs) {
  struct Case {
    bool optional, family, enforced, escalated;
    std::string_view label;
    bool required;
  };
  // Escalation changes the requirement but not the label: rows four and five differ only in it and
  // share "warn-only (escalatable)", while required turns from false to true. In the first row
  // optional is set too, and there escalation requires nothing.
  const std::vector<Case> cases = {
      {true, true, false, true, "optional (--zrqn-optional)", false},
      {true, false, false, false, "optional (--zrqn-optional)", false},
      {false, true, true, false, "enforced", true},
      {false, true, false, false, "warn-only (escalatable)", false},
      {false, true, false, true, "warn-only (escalatable)", true},
      {false, false, false, false, "off (dev)", false},
      {false, false, false, true, "off (dev)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zrqn_policy_label(c.optional, c.family, c.enforced), c.label);
    EXPECT_EQ(require_zrqn(c.optional, c.enforced, c.escalated), c.required)
        << c.optional << c.enforced << c.escalated;
  }
  EXPECT_EQ(mode_label(OperatingMode::Bootstrap), "BOOTSTRAP (genesis)");
  EXPECT_EQ(mode_label(OperatingMode::Coordinated), "COORDINATED (gen 1)");
}

// The text counts only when all of it is a positive number: "12" gives 12, while "12x", "0", "-3",
// the empty string and an unset variable fall back to kDefaultMaxConnections.
TEST(AcceptLoopSettings, MaxConnectionsTakesOnlyPositiveNumbers) {
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
      {std::nullopt, kDefaultMaxConnections}, {"12", 12},
      {"0", kDefaultMaxConnections},          {"-3", kDefaultMaxConnections},
      {"12x", kDefaultMaxConnections},        {"", kDefaultMaxConnections},
  };
  for (const auto& [text, expected] : cases) {
    test_env::EnvScope env;
    env.put(std::string(kMaxConnectionsVariable), text);
    EXPECT_EQ(max_connections_from_env(), expected) << text.value_or("(unset)");
  }
}

// The server runs on the harness's io_context while the test body acts as a blocking client on its
// own thread. Each test starts one accept loop, keeps its future in loop_ and ends it through
// stop_, by stop_and_wait or in the destructor.
class AcceptLoops : public ::testing::Test {
 protected:
  AcceptLoops() {
    for (const char* name :
         {"FAMILY_ID", "HALVEX_FAMILY_ID", "XDG_RUNTIME_DIR", "FERROX_SOCKET",
          "HALVEX_ZRQN_ENFORCE", "IPC_PROTOCOL", "HALVEX_STRICT_DISCOVERY", "HALVEX_AUTH_MODE"}) {
      env_.unset(name);
    }
    // Built here because a plain member would be constructed before the loop above has cleared the
    // environment. HALVEX_SOCKET_DIR is set afterwards, as its value is the harness's own
    // directory.
    harness_.emplace();
    env_.set("HALVEX_SOCKET_DIR", harness_->dir().path().string());
    harness_->server()->router->mark_lazy_rescan_done();
    stop_ = std::make_shared<core::serving::StopSignal>(harness_->io().get_executor());
  }

  // Tests that leave their loop running rely on this wait of up to ten seconds before the members
  // are destroyed. valid() is false when no loop was started or stop_and_wait has taken the
  // result, and waiting on such a future is undefined.
  ~AcceptLoops() override {
    stop_->request_stop();
    if (loop_.valid()) loop_.wait_for(10s);
  }

  ServerHandle server() { return harness_->server(); }
  const std::filesystem::path& socket_path() { return server()->socket_path; }

  // Bound on the server's thread, as the serve sequence does; none when the bind fails.
  static asio::awaitable<std::optional<core::ipc::IpcListener>> bind_listener(
      std::filesystem::path path) {
    auto bound = co_await core::ipc::IpcListener::bind(std::move(path));
    if (!bound) {
      // The ASSERT macros expand to a plain return, which a coroutine may not contain, hence
      // ADD_FAILURE and co_return.
      ADD_FAILURE() << bound.error().message();
      co_return std::nullopt;
    }
    co_return std::move(*bound);
  }

  // The first get() blocks until the bind has finished on the server's thread, so the socket
  // exists before a client connects. Calling this from that thread would deadlock.
  void start_unix(std::size_t limit) {
    connections_ = core::serving::OpenConnections::create(limit);
    auto bound =
        asio::co_spawn(harness_->io(), bind_listener(socket_path()), asio::use_future).get();
    ASSERT_TRUE(bound.has_value());
    loop_ = asio::co_spawn(harness_->io(),
                           run_unix_accept_loop(server(), std::move(*bound), stop_, connections_),
                           asio::use_future);
  }

  PeerEnd connect_unix() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed address and the one byte held back provide it.
    socket_path().native().copy(address.sun_path, sizeof(address.sun_path) - 1);
    // No PeerEnd owns the descriptor yet, so a failed connect has to close it by hand before
    // throwing.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    return PeerEnd(fd);
  }

  // Bounded polling: the loop admits connections on its own thread.
  bool wait_for_open(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (connections_->count() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  void stop_and_wait() {
    stop_->request_stop();
    // Readiness is asserted first so that get() cannot block on a stuck loop. get() then rethrows
    // what the loop threw and leaves loop_ invalid, which the destructor checks.
    ASSERT_EQ(loop_.wait_for(10s), std::future_status::ready);
    loop_.get();
  }

  test_env::EnvScope env_;
  std::optional<ServerHarness> harness_;
  std::shared_ptr<core::serving::StopSignal> stop_;
  std::shared_ptr<core::serving::OpenConnections> connections_;
  std::future<void> loop_;
};

TEST_F(AcceptLoops, UnixClientsWithAndWithoutTheSignalAreAnswered) {
  start_unix(kDefaultMaxConnections);
  for (const std::string& prefix : {std::string(), kSignal}) {
    auto client = connect_unix();
    const auto reply = reply_to(client, "auth.mode", 1, prefix);
    EXPECT_TRUE(reply.contains("result")) << json::to_text(reply);
    // A reply without an id compares as JSON null and fails here, with no null pointer
    // dereferenced.
    EXPECT_EQ(reply.if_contains("id") ? *reply.if_contains("id") : nullptr, 1);
  }
}

TEST_F(AcceptLoops, ConnectionsPastTheBoundAreClosedWhileEarlierOnesKeepWorking) {
  start_unix(2);
  auto first = connect_unix();
  auto second = connect_unix();
  // connect() can succeed while the connection is still queued in the kernel, so the test waits
  // until both places are taken before the third client arrives.
  ASSERT_TRUE(wait_for_open(2));
  // The one past the bound is told why in one line, then closed.
  auto surplus = connect_unix();
  EXPECT_EQ(surplus.read_line().value_or("<closed>") + "\n", connection_limit_line(2));
  EXPECT_TRUE(surplus.closed_without_data());
  EXPECT_EQ(connections_->count(), 2u);

  EXPECT_TRUE(reply_to(first, "auth.mode", 1).contains("result"));
  EXPECT_TRUE(reply_to(second, "auth.mode", 2).contains("result"));
  // Once those two have ended, the server admits again.
  ASSERT_TRUE(wait_for_open(0));
  auto later = connect_unix();
  EXPECT_TRUE(reply_to(later, "auth.mode", 3).contains("result"));
}

TEST_F(AcceptLoops, StopEndsTheLoopRemovesTheSocketAndClosesIdleClients) {
  start_unix(kDefaultMaxConnections);
  auto idle = connect_unix();
  // Without this wait the stop could come before the client is admitted, and the test would no
  // longer cover closing an admitted connection.
  ASSERT_TRUE(wait_for_open(1));
  ASSERT_TRUE(std::filesystem::exists(socket_path()));

  stop_and_wait();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  EXPECT_TRUE(idle.closed_without_data());
  // Read once, without polling: the connections must already be released when the loop's future
  // becomes ready.
  EXPECT_EQ(connections_->count(), 0u);
}

TEST_F(AcceptLoops, TcpListenerOnPortZeroServesLoopbackClientsAndStops) {
  connections_ = core::serving::OpenConnections::create(kDefaultMaxConnections);
  asio::ip::tcp::acceptor acceptor(harness_->io(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 lets the system pick a free port, so the real one is read back here, before the
  // acceptor is moved into the listener. The acceptor already listens, so the client may connect
  // before the loop first runs.
  const auto port = acceptor.local_endpoint().port();
  loop_ = asio::co_spawn(harness_->io(),
                         run_tcp_accept_loop(server(), core::ipc::IpcListener(std::move(acceptor)),
                                             stop_, connections_),
                         asio::use_future);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  PeerEnd client(fd);
  // Without enforcement the signalled connection is served in the clear.
  const auto reply = reply_to(client, "auth.peer_info", 1, kSignal);
  const auto* result = reply.if_contains("result");
  ASSERT_NE(result, nullptr) << json::to_text(reply);
  EXPECT_EQ(result->at("origin"), "Loopback");

  stop_and_wait();
}

}  // namespace
}  // namespace halvex::neural_api_server
