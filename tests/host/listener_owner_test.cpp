// Whose listener a connection reached, as the kernel tells it: the peer's credentials on a Unix
// socket, the socket tables for a TCP port.

#include "host/listener_owner.hpp"

#include "base/log_targets.hpp"
#include "support/log_capture.hpp"
#include "support/socket_group.hpp"
#include "support/stranger_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

using test_support::StrangerListener;

// A TCP socket on 127.0.0.1 bound to a port the system picks, listening when `listen` says so.
struct LoopbackSocket {
  explicit LoopbackSocket(bool listen) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (listen && ::listen(fd, 1) != 0)) {
      ADD_FAILURE() << "no loopback socket: " << std::strerror(errno);
    }
    port = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(fd); }
  int fd;
  std::uint16_t port = 0;
};

// A connected Unix stream socket to the abstract name `name`; -1 when nobody listens there.
int connect_abstract(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ListenerOwner, ThisUserIsTrustedAndAnOwnerNobodyShowsIsNot) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const ListenerOwner peer = unix_peer_owner(pair[0]);
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_TRUE(peer.trusted());
  ::close(pair[0]);
  ::close(pair[1]);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const ListenerOwner no_credentials = unix_peer_owner(pipe_fds[0]);
  EXPECT_EQ(no_credentials.uid, std::nullopt);
  EXPECT_FALSE(no_credentials.trusted());
  EXPECT_EQ(no_credentials.describe(), "an unknown user");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  const LoopbackSocket listening(true);
  EXPECT_EQ(tcp_port_owner(listening.port).uid, ::geteuid());
  EXPECT_TRUE(tcp_port_owner(listening.port).trusted());
  // Bound but not listening: the tables show no listener, so no owner is known.
  const LoopbackSocket bound(false);
  EXPECT_EQ(tcp_port_owner(bound.port).uid, std::nullopt);
  EXPECT_FALSE(tcp_port_owner(bound.port).trusted());
}

TEST(ListenerOwner, AnotherUserIsAStrangerAndRootIsNot) {
  if (auto reason = StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
  struct Case {
    uid_t uid;
    bool trusted;
    const char* described;
  };
  for (const Case c :
       {Case{StrangerListener::kNobody, false, "uid 65534"}, Case{0, true, "uid 0"}}) {
    SCOPED_TRACE(c.described);
    const std::string name = test_support::unique_abstract_name();
    StrangerListener on_name = StrangerListener::abstract(name, "{}", c.uid);
    StrangerListener on_port = StrangerListener::tcp(0, "{}", c.uid);
    ASSERT_TRUE(on_name.listening() && on_port.listening());

    const int fd = connect_abstract(name);
    ASSERT_GE(fd, 0);
    const ListenerOwner peer = unix_peer_owner(fd);
    ::close(fd);
    EXPECT_EQ(peer.uid, c.uid);
    EXPECT_EQ(peer.trusted(), c.trusted);
    EXPECT_EQ(peer.describe(), c.described);

    const ListenerOwner port = tcp_port_owner(on_port.port());
    EXPECT_EQ(port.uid, c.uid);
    EXPECT_EQ(port.trusted(), c.trusted);
  }
}

// A socket file at a name a lookup derived is taken when it is this user's or root's; another
// user's is passed over with a warning naming its owner, whichever way the name leads to it.
TEST(UsableDerivedSocket, ThisUsersAndRootsFilesAreTakenAStrangersIsPassedOverWithAWarning) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "mine.sock") << "";
  namespace fs = std::filesystem;
  fs::create_symlink(dir.path() / "nowhere.sock", dir.path() / "dangling.sock");
  struct Case {
    std::string name;
    fs::path path;
    bool usable;
  };
  std::vector<Case> cases = {
      {"this user's file", dir.path() / "mine.sock", true},
      {"nothing there", dir.path() / "missing.sock", false},
      {"a dangling link", dir.path() / "dangling.sock", false},
      {"no name", fs::path(), false},
  };
  std::optional<StrangerListener> stranger;
  std::optional<StrangerListener> by_root;
  const fs::path shared = dir.path() / "shared";
  if (!StrangerListener::unavailable_reason()) {
    const auto group = test_support::shared_socket_dir(dir.path(), shared);
    ASSERT_TRUE(group);
    stranger.emplace(StrangerListener::unix_path((shared / "ferrox-f1.sock").string(), "{}", *group,
                                                 StrangerListener::kNobody));
    by_root.emplace(StrangerListener::unix_path((shared / "root.sock").string(), "{}", *group, 0));
    ASSERT_TRUE(stranger->listening() && by_root->listening());
    // A link of this user's leads to the stranger's file, which is what would be reached.
    fs::create_symlink(shared / "ferrox-f1.sock", dir.path() / "link.sock");
    cases.push_back({"root's socket", shared / "root.sock", true});
    cases.push_back({"a stranger's socket", shared / "ferrox-f1.sock", false});
    cases.push_back({"this user's link to a stranger's socket", dir.path() / "link.sock", false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_logs::LogCapture logs{std::string(base::log_targets::kHostListenerOwner)};
    EXPECT_EQ(usable_derived_socket(c.path), c.usable);
    const auto lines = logs.lines();
    if (c.name.find("stranger") != std::string::npos) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, spdlog::level::warn);
      EXPECT_EQ(lines[0].message, fmt::format("Skipping socket {}: it belongs to uid 65534, not "
                                              "this user",
                                              c.path.string()));
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front().message;
    }
  }
  if (stranger) {
    EXPECT_EQ(stranger->received(), "") << "a lookup connects to nothing";
  }
  if (auto reason = StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
}

}  // namespace
}  // namespace halvex::host
