/*
 * Checks which socket path a client resolves for a name and family, by moving the system
 * directories beneath a temporary root and controlling the environment. The candidates run from
 * explicit variables through the user's runtime directories to /data/local/tmp and finally /tmp.
 * The table test rebuilds the fixture before each case, arranges files and variables, then
 * resolves. The later tests cover what resolution does on disk: the directories it creates, their
 * modes, and the move to a per-user directory when the shared one is writable by others.
 */
#include "host/atomic_client_socket.hpp"

#include "support/env_scope.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;
using test_env::EnvScope;
using test_logs::LogCapture;

// Has to match the target the resolution logs under, or the captured warning count would be zero.
constexpr const char* kLogTarget = "halvex_core::atomic_client::atomic_discovery";

using test_env::touch;

// Keeps the permission bits plus setuid, setgid and sticky. If stat fails, the test is marked
// failed and the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The system places of the socket path resolution moved into a directory of the test's own, with
// every variable the resolution reads unset.
class SocketPathResolution : public ::testing::Test {
 public:  // the cases of the table arrange through the fixture
  // Also called by hand between table cases, so it must restore the full starting state. The
  // android directory is left out on purpose: a case that wants that candidate creates it.
  void SetUp() override {
    for (const auto* name : {"VANTLE_SOCKET", "HALVEX_SOCKET_DIR", "XDG_RUNTIME_DIR", "UID"}) {
      env.unset(name);
    }
    roots.run_user = root() / "run/user";
    roots.proc_self = root() / "proc-self";
    roots.android_tmp = root() / "data/local/tmp";
    roots.tmp = root() / "tmp";
    fs::create_directories(roots.run_user);
    fs::create_directories(roots.tmp);
    // A plain file is enough here, because the resolution needs its owner, not its content.
    touch(roots.proc_self);
  }

  const fs::path& root() const { return dir.path(); }

  fs::path resolve(std::string_view name = "halvex-api", std::string_view family = "fam1") const {
    return atomic_client_socket_testing::atomic_client_socket_path_under(roots, name, family);
  }

  test_support::TempDir dir;
  EnvScope env;
  atomic_client_socket_testing::SystemRoots roots;
};

struct ResolveCase {
  const char* label;
  std::function<void(SocketPathResolution&)> arrange;
  // A function rather than a path, since the expected location depends on the fixture's temporary
  // root.
  std::function<fs::path(const SocketPathResolution&)> expected;
};

TEST_F(SocketPathResolution, FirstUsableDirectoryWins) {
  // Read from the file itself, the same source the resolution is pointed at. SetUp recreates the
  // file under the same process, so the uid holds for the whole table.
  const uid_t owner = [&] {
    struct stat info {};
    ::stat(roots.proc_self.c_str(), &info);
    return info.st_uid;
  }();
  const std::string owner_text = std::to_string(owner);
  const ResolveCase cases[] = {
      {"VANTLE_SOCKET names a directory",
       [](auto& t) {
         fs::create_directories(t.root() / "sockets");
         t.env.set("VANTLE_SOCKET", (t.root() / "sockets").string());
         // Set as well, to show that VANTLE_SOCKET wins over a usable runtime directory.
         t.env.set("XDG_RUNTIME_DIR", t.root().string());
       },
       [](const auto& t) { return t.root() / "sockets/halvex-api-fam1.sock"; }},
      {"VANTLE_SOCKET names an existing file, whatever its name",
       [](auto& t) {
         touch(t.root() / "my.socket");
         t.env.set("VANTLE_SOCKET", (t.root() / "my.socket").string());
       },
       [](const auto& t) { return t.root() / "my.socket"; }},
      {"VANTLE_SOCKET names nothing yet: taken as a directory",
       [](auto& t) { t.env.set("VANTLE_SOCKET", (t.root() / "later").string()); },
       [](const auto& t) { return t.root() / "later/halvex-api-fam1.sock"; }},
      {"VANTLE_SOCKET empty: the bare file name", [](auto& t) { t.env.set("VANTLE_SOCKET", ""); },
       [](const auto&) { return fs::path("halvex-api-fam1.sock"); }},
      {"VANTLE_SOCKET not UTF-8 counts as unset",
       [](auto& t) {
         t.env.set("VANTLE_SOCKET", "\xff");
         t.env.set("XDG_RUNTIME_DIR", t.root().string());
       },
       [](const auto& t) { return t.root() / "vellix/halvex-api-fam1.sock"; }},
      {"HALVEX_SOCKET_DIR comes before XDG_RUNTIME_DIR",
       [](auto& t) {
         // This directory is used as given, whereas XDG_RUNTIME_DIR gets a vellix component
         // appended.
         t.env.set("HALVEX_SOCKET_DIR", (t.root() / "gate/sockets").string());
         t.env.set("XDG_RUNTIME_DIR", t.root().string());
       },
       [](const auto& t) { return t.root() / "gate/sockets/halvex-api-fam1.sock"; }},
      {"XDG_RUNTIME_DIR exists", [](auto& t) { t.env.set("XDG_RUNTIME_DIR", t.root().string()); },
       [](const auto& t) { return t.root() / "vellix/halvex-api-fam1.sock"; }},
      {"XDG_RUNTIME_DIR missing is skipped for /run/user/UID",
       [](auto& t) {
         t.env.set("XDG_RUNTIME_DIR", (t.root() / "absent").string());
         t.env.set("UID", "4242");
         fs::create_directories(t.roots.run_user / "4242");
       },
       [](const auto& t) { return t.roots.run_user / "4242/vellix/halvex-api-fam1.sock"; }},
      {"UID without its /run/user directory: the owner of /proc/self",
       [&](auto& t) {
         // No 4242 directory is made, so the lookup has to move on to the one named after the
         // owner.
         t.env.set("UID", "4242");
         fs::create_directories(t.roots.run_user / owner_text);
       },
       [&](const auto& t) {
         return t.roots.run_user / owner_text / "vellix/halvex-api-fam1.sock";
       }},
      {"no user runtime directory: /data/local/tmp",
       [](auto& t) { fs::create_directories(t.roots.android_tmp); },
       [](const auto& t) { return t.roots.android_tmp / "vellix/halvex-api-fam1.sock"; }},
      {"nothing else: /tmp/vellix", [](auto&) {},
       [](const auto& t) { return t.roots.tmp / "vellix/halvex-api-fam1.sock"; }},
      {"the .jsonrpc twin is preferred when it exists",
       [](auto& t) {
         t.env.set("XDG_RUNTIME_DIR", t.root().string());
         touch(t.root() / "vellix/halvex-api-fam1.jsonrpc.sock");
       },
       [](const auto& t) { return t.root() / "vellix/halvex-api-fam1.jsonrpc.sock"; }},
      {"a name that holds .jsonrpc. has no twin",
       [](auto& t) {
         // Both files exist, so adding .jsonrpc a second time would find a match; the expected
         // path shows that this is not tried.
         touch(t.root() / "a.jsonrpc.sock");
         touch(t.root() / "a.jsonrpc.jsonrpc.sock");
         t.env.set("VANTLE_SOCKET", (t.root() / "a.jsonrpc.sock").string());
       },
       [](const auto& t) { return t.root() / "a.jsonrpc.sock"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    // Order matters: leftovers go first, then SetUp clears the variables and remakes the base
    // directories, and only then does the case arrange its own. A directory left from an earlier
    // case could otherwise win over the expected candidate.
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(resolve(), c.expected(*this));
  }
}

TEST_F(SocketPathResolution, CreatesItsDirectoryForSocketsOnly) {
  env.set("XDG_RUNTIME_DIR", root().string());
  EXPECT_EQ(resolve(), root() / "vellix/halvex-api-fam1.sock");
  EXPECT_TRUE(fs::is_directory(root() / "vellix"));
  // Tests the bits for others alone; the group bits are left open.
  EXPECT_EQ(mode_of(root() / "vellix") & 0007, 0u);
  // Resolving makes the directory but not the socket file.
  EXPECT_FALSE(fs::exists(root() / "vellix/halvex-api-fam1.sock"));

  // A directory that cannot be made still yields the path inside it.
  touch(root() / "blocker");
  // The parent is a regular file, so creating sub beneath it fails even for root.
  env.set("HALVEX_SOCKET_DIR", (root() / "blocker/sub").string());
  EXPECT_EQ(resolve("x", "f"), root() / "blocker/sub/x-f.sock");
}

TEST_F(SocketPathResolution, SharedTmpDirectoryIsPrivateAndRefusedWhenOthersCanWrite) {
  EXPECT_EQ(resolve(), roots.tmp / "vellix/halvex-api-fam1.sock");
  EXPECT_EQ(mode_of(roots.tmp / "vellix"), 0700u);

  ::chmod((roots.tmp / "vellix").c_str(), 0777);
  // Capture starts after the first resolve, so the count covers the second one alone.
  LogCapture logs(kLogTarget);
  // For uid 1000 this is vellix-1000, beside the shared directory. The socket then sits directly
  // in it, with no further vellix level.
  const fs::path own = roots.tmp / ("vellix-" + std::to_string(::geteuid()));
  EXPECT_EQ(resolve(), own / "halvex-api-fam1.sock");
  EXPECT_EQ(mode_of(own), 0700u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Skipping "), 1u);
}

}  // namespace
}  // namespace halvex::host
