/*
 * Binds listeners on paths in various states and checks what ends up on disk, which error comes
 * back and what an accepted connection carries. The fixture drives each coroutine by running one
 * io_context on the test's thread until no work is left, so whatever a test spawned earlier
 * advances in the same run. What lies at a path is set up with raw sockets and plain file calls
 * and looked at with lstat and a blocking connect, so those checks don't lean on the listener
 * under test. Paths lie in the fixture's temporary directory, and the socket group variable is
 * unset before a test body starts.
 */
#include "core/ipc/listener.hpp"

#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/socket_group.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::core::ipc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using host::find_group_id;
using host::set_socket_dir_permissions;
using test_env::EnvScope;
using test_env::TempDir;
using test_env::write_file;

// A raw Unix socket bound at `path`, listening or not; closing it leaves the file behind.
class RawSocket {
 public:
  // Binds, then listens if asked; `bound_` turns true only when the requested steps succeed. A
  // failed ::socket gives -1, on which ::bind fails too, so bound() covers that case as well.
  RawSocket(const fs::path& path, bool listening) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator. The zeroed address supplies it, because at most one byte less
    // than the array is filled; a longer path is cut there.
    path.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
             (!listening || ::listen(fd_, 8) == 0);
  }
  // A copy would own the same descriptor, and the second destructor would close a number that may
  // belong to another file by then.
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket() { close(); }

  bool bound() const { return bound_; }
  void close() {
    // Resetting to -1 makes a second call harmless, such as the destructor's after an explicit
    // close().
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool bound_ = false;
};

// A socket file at `path` whose server has gone.
void leave_stale_socket(const fs::path& path) {
  // The destructor closes the descriptor on return and the kernel leaves the file, so a later
  // connect is refused. A failed ASSERT returns from this helper only, and the calling test goes
  // on.
  RawSocket socket(path, true);
  ASSERT_TRUE(socket.bound());
}

// Whether a client can connect to the Unix socket at `path` now.
bool accepts_connections(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
  // A stream connect to a Unix socket completes once the kernel has queued it for the listener, so
  // a listener under test need not run its loop or accept for this to be true.
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// Looks at a symbolic link itself, not its target. Since the function returns a value it can use
// only EXPECT, so on failure the caller gets a zeroed struct.
struct stat lstat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: a socket's
// 0140660 becomes 0660.
mode_t mode_of(const fs::path& path) { return lstat_of(path).st_mode & 07777; }

// Runs `task` on `io` until nothing is left to do, together with whatever else was spawned.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // An optional, since T need not have a default constructor.
  std::optional<T> result;
  auto done = asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      asio::use_future);
  // An io_context that ran out of work stays stopped, and run() would then return at once. Tests
  // call this more than once on the same context, so it has to be restarted each time.
  io.restart();
  io.run();
  // Rethrows what the task threw, so the line below reads `result` only after it was filled.
  done.get();
  return std::move(*result);
}

class ListenerTest : public ::testing::Test {
 protected:
  // A value inherited from the environment would change the group of the sockets that the tests
  // bind.
  ListenerTest() { env_.unset("VELLIX_SOCKET_GROUP"); }

  boost::system::result<IpcListener, BindError> bind(const fs::path& path) {
    return run(io_, IpcListener::bind(path));
  }

  // Listeners and streams are locals of the tests, so they are destroyed before this context,
  // which their sockets refer to.
  asio::io_context io_;
  EnvScope env_;
  TempDir dir_;
};

TEST_F(ListenerTest, ReplacesAStaleSocketWithAFreshOneOfMode0660) {
  const auto path = dir_.path() / "stale.sock";
  // The file then gets mode 0777, so the 0660 expected below can't be a leftover of the old
  // socket.
  leave_stale_socket(path);
  ::chmod(path.c_str(), 0777);
  // Proves the starting point: the file is there, but nobody listens behind it.
  ASSERT_FALSE(accepts_connections(path));

  auto listener = bind(path);

  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_TRUE(listener->is_unix());
  EXPECT_EQ(mode_of(path), 0660);
  EXPECT_TRUE(accepts_connections(path));
}

TEST_F(ListenerTest, BindsAFreePath) {
  const auto path = dir_.path() / "new.sock";
  auto listener = bind(path);

  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_TRUE(S_ISSOCK(lstat_of(path).st_mode));
  EXPECT_EQ(mode_of(path), 0660);
  // The quotes belong to the text: for /d/new.sock it reads "/d/new.sock" (pathname).
  EXPECT_EQ(listener->local_addr_text(), "\"" + path.string() + "\" (pathname)");
}

TEST_F(ListenerTest, RefusesAPathALiveServerListensOn) {
  const auto path = dir_.path() / "live.sock";
  // Has to stay in scope past the bind; once closed, it would be a stale socket, which a bind
  // replaces.
  RawSocket live(path, true);
  ASSERT_TRUE(live.bound());

  auto listener = bind(path);

  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error().kind, BindError::Kind::InUse);
  EXPECT_EQ(listener.error().message(),
            "Socket " + path.string() + " is in use by a running server");
  EXPECT_EQ(listener.error().error, boost::system::errc::address_in_use);
  EXPECT_TRUE(accepts_connections(path)) << "the live server must keep its socket";
}

TEST_F(ListenerTest, LeavesAnythingButASocketAlone) {
  struct Case {
    std::string name;
    // A plain function pointer suffices because the lambdas capture nothing; `dir` is where the
    // link cases put or name their target.
    void (*make)(const fs::path& path, const fs::path& dir);
  };
  const std::vector<Case> cases = {
      {"regular file", [](const fs::path& path, const fs::path&) { write_file(path, "data"); }},
      {"directory", [](const fs::path& path, const fs::path&) { fs::create_directory(path); }},
      {"dangling symbolic link",
       [](const fs::path& path, const fs::path& dir) { fs::create_symlink(dir / "none", path); }},
      {"symbolic link to a stale socket",
       [](const fs::path& path, const fs::path& dir) {
         // Following the link would reach a stale socket, which a bind may replace. The refusal is
         // right only if the link itself is judged.
         leave_stale_socket(dir / "target.sock");
         fs::create_symlink(dir / "target.sock", path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.path() / "occupied";
    // The cases share one path. This clears a file, a directory or a link left by the case before,
    // and of a link it removes only the link.
    fs::remove_all(path);
    c.make(path, dir_.path());
    const auto before = lstat_of(path);

    auto listener = bind(path);

    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error().kind, BindError::Kind::NotASocket);
    EXPECT_EQ(listener.error().message(),
              "Refusing to replace " + path.string() + ": it is not a socket");
    const auto after = lstat_of(path);
    // The same inode and mode show that the entry was not swapped for a new one of the same kind.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

// A listener removes its socket file only while the path still holds the socket it bound: what
// took the path since (another server's socket, any other file) stays.
TEST_F(ListenerTest, RemovesItsSocketFileOnlyWhileThePathHoldsIt) {
  enum class Then { Nothing, Removed, AnotherServerBinds, RegularFile };
  struct Case {
    std::string name;
    Then then;  // what happens at the path after the bind
    SocketFileRemoval found;
    bool path_stays;
  };
  const std::vector<Case> cases = {
      {"still its own", Then::Nothing, SocketFileRemoval::Removed, false},
      {"removed already", Then::Removed, SocketFileRemoval::Gone, false},
      {"another server's socket now", Then::AnotherServerBinds, SocketFileRemoval::Replaced, true},
      {"a regular file now", Then::RegularFile, SocketFileRemoval::NotASocket, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.path() / "own.sock";
    // Clears what the previous case left, such as the regular file; a missing file is no error.
    fs::remove(path);
    auto listener = bind(path);
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_EQ(listener->socket_file().path(), path);
    // The listener still listens here, so without this removal the second bind would be refused as
    // in use.
    if (c.then != Then::Nothing) fs::remove(path);
    if (c.then == Then::RegularFile) write_file(path, "data");
    // Declared outside the `if` so that the other server is still listening when the connection
    // check at the end runs.
    std::optional<IpcListener> other;
    if (c.then == Then::AnotherServerBinds) {
      auto bound = bind(path);
      ASSERT_TRUE(bound.has_value()) << bound.error().message();
      other.emplace(std::move(*bound));
    }

    const auto removal = listener->socket_file().remove();

    // Leaving the path alone is an outcome, not an error: the four cases differ only in the value
    // held.
    ASSERT_TRUE(removal.has_value()) << removal.error().message();
    EXPECT_EQ(*removal, c.found);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.path_stays);
    if (other) {
      EXPECT_TRUE(accepts_connections(path)) << "the other server keeps its socket";
    }
  }
}

TEST_F(ListenerTest, ReportsTheBindErrorWithThePath) {
  // The parent directory is missing, so the system's own error must come through, prefixed with
  // the path.
  const auto path = dir_.path() / "missing" / "x.sock";
  auto listener = bind(path);

  ASSERT_FALSE(listener.has_value());
  EXPECT_EQ(listener.error().kind, BindError::Kind::Io);
  EXPECT_EQ(listener.error().error, boost::system::errc::no_such_file_or_directory);
  EXPECT_EQ(listener.error().message(), path.string() + ": " + listener.error().error.message());
  EXPECT_FALSE(fs::exists(path.parent_path())) << "the directory is not created";
}

TEST_F(ListenerTest, RefusesPathsNoSocketCanHave) {
  // The explicit length of 9 keeps the NUL and what follows it; built from the bare literal, the
  // string would end after "/a".
  const fs::path with_nul(dir_.path().string() + std::string("/a\0b.sock", 9));
  auto nul = bind(with_nul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().error.message(), "file name contained an unexpected NUL byte");

  // 200 bytes are fine for a file name but exceed the 108 bytes that a Unix socket address holds
  // on Linux, so it is the address that doesn't fit.
  auto too_long = bind(dir_.path() / std::string(200, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().error, boost::system::errc::filename_too_long);

  auto empty = bind(fs::path());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, BindError::Kind::Io);
}

TEST_F(ListenerTest, GivesSocketsAndDirectoriesTheSocketGroup) {
  // An unprivileged process may give its files only to groups it belongs to, hence a group of this
  // process, or a skipped test.
  const auto group = test_support::group_to_apply();
  if (!group) GTEST_SKIP() << "no group of this process is listed in /etc/group";
  env_.set("VELLIX_SOCKET_GROUP", group->name);
  const auto socket_dir = dir_.path() / "sockets";
  fs::create_directory(socket_dir);

  set_socket_dir_permissions(socket_dir);
  auto listener = bind(socket_dir / "grouped.sock");

  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_EQ(mode_of(socket_dir), 0770);
  EXPECT_EQ(lstat_of(socket_dir).st_gid, group->id);
  EXPECT_EQ(lstat_of(socket_dir / "grouped.sock").st_gid, group->id);
  EXPECT_EQ(lstat_of(socket_dir).st_uid, ::geteuid()) << "the owner is never changed";
}

TEST_F(ListenerTest, KeepsTheGroupWhenTheSocketGroupIsUnknown) {
  // Set up before the bind, whose debug line it has to catch.
  test_logs::LogCapture logs("core::ipc::listener");
  env_.set("VELLIX_SOCKET_GROUP", "halvex-no-such-group");
  const auto path = dir_.path() / "plain.sock";

  auto listener = bind(path);

  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // The process's own group is what a new file gets by default, so this stands for an unchanged
  // group. An unknown name must not fail the bind either.
  EXPECT_EQ(lstat_of(path).st_gid, ::getegid());
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Group 'halvex-no-such-group' not found \u2014 " +
                                                 path.string() + " retains default ownership"));
}

TEST_F(ListenerTest, AcceptsUnixConnectionsAsUnixStreams) {
  const auto path = dir_.path() / "accept.sock";
  auto listener = bind(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();

  auto sent = asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // One turn of the loop lets the accept start and wait before anyone connects.
        co_await asio::post(io_, asio::use_awaitable);
        // Closes when the coroutine ends, before the test reads. The four bytes stay in the
        // kernel's buffer for the accepted side.
        asio::local::stream_protocol::socket client(io_);
        co_await client.async_connect({path.native()}, asio::use_awaitable);
        co_await asio::async_write(client, asio::buffer("ping", 4), asio::use_awaitable);
      },
      asio::use_future);
  // Drives the accept and the client together, which is why the client had to be spawned first:
  // this call blocks until both are done.
  auto stream = run(io_, listener->accept());
  // Already finished at this point; get() rethrows what the client threw, for example a failed
  // write.
  sent.get();

  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // An ASSERT, because the socket pointer for this kind is dereferenced below.
  ASSERT_EQ(stream->kind(), IpcStream::Kind::Unix);
  std::array<char, 4> bytes{};
  // A blocking read, which doesn't hang because the client's write completed during the run above.
  asio::read(*stream->unix_socket(), asio::buffer(bytes));
  EXPECT_EQ(std::string(bytes.data(), bytes.size()), "ping");
}

TEST_F(ListenerTest, AcceptsTcpConnectionsAsTcpStreams) {
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Read before the listener takes the acceptor over, since a moved-from acceptor has no endpoint
  // to give. Port 0 let the system choose, so the real number is known only from here.
  const auto endpoint = acceptor.local_endpoint();
  IpcListener listener(std::move(acceptor));
  EXPECT_FALSE(listener.is_unix());
  EXPECT_EQ(listener.local_addr_text(), "tcp://127.0.0.1:" + std::to_string(endpoint.port()));

  auto sent = asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // The client may connect before accept() starts: the acceptor is listening already, and
        // the kernel queues the connection until it is taken.
        asio::ip::tcp::socket client(io_);
        co_await client.async_connect(endpoint, asio::use_awaitable);
        co_await asio::async_write(client, asio::buffer("pong", 4), asio::use_awaitable);
      },
      asio::use_future);
  auto stream = run(io_, listener.accept());
  sent.get();

  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ASSERT_EQ(stream->kind(), IpcStream::Kind::Tcp);
  std::array<char, 4> bytes{};
  asio::read(*stream->tcp_socket(), asio::buffer(bytes));
  EXPECT_EQ(std::string(bytes.data(), bytes.size()), "pong");
}

}  // namespace
}  // namespace halvex::core::ipc
