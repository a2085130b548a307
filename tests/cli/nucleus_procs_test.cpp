// The vantle processes of nucleus start, with the stand-in vantles of the build tree: spawning
// with log and pid files, the socket and health waits, and the passes over the socket directory
// before a start.

#include "cli/modes/nucleus/procs.hpp"

#include "base/log_targets.hpp"
#include "support/build_paths.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/socket_group.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;
using spdlog::level::info;
using spdlog::level::warn;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A Unix socket at `path`: listening (kept open by the returned descriptor) or left dead.
int make_socket(const fs::path& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

// Stops a vantle this test started and reaps it.
void stop(host::ChildProcess& child) {
  child.send_signal(SIGTERM);
  auto status = child.wait();
  EXPECT_TRUE(status) << status.error().full();
}

class NucleusProcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset_secure_channel_settings();
    for (const char* name : {"STANDIN_SCRIPT", "STANDIN_RECORD", "STANDIN_RECORD_DIR"}) {
      env_.unset(name);
    }
    env_.set("STANDIN_DIR", standins_.path().string());
  }

  // Spawns the stand-in `name` as nucleus start does and lets it settle.
  std::pair<host::ChildProcess, VantleReadiness> start(const std::string& name) {
    auto executable = test_support::built_executable("verovorIre/" + name);
    EXPECT_TRUE(executable) << executable.error().message;
    const fs::path socket = dir_.path() / (name + "-f.sock");
    auto child = spawn_nucleus_vantle(name, *executable, socket, "f", "n1", dir_.path());
    EXPECT_TRUE(child) << child.error().full();
    const VantleReadiness readiness =
        test_support::run(io_, settle_spawned_vantle(name, child->pid(), dir_.path(), "f", socket));
    return {std::move(*child), readiness};
  }

  void script(const std::string& name, std::string_view text) {
    std::ofstream(standins_.file(name + ".json")) << text;
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  test_support::TempDir standins_;
  boost::asio::io_context io_;
  test_logs::LogCapture logs_{std::string(base::log_targets::kModesNucleusProcs)};
};

// A vantle that binds 3 s late is still found healthy; one whose socket never answers is kept
// but reported. Both get their pid file, their log files and the profile's command line, and
// neither inherits an AI provider key its profile does not pass on.
TEST_F(NucleusProcsTest, SpawnedVantlesAreWaitedForAndReported) {
  env_.set("ANTHROPIC_API_KEY", "sk-never-for-dravik");
  script("dravik", R"({"bind_delay_ms": 3000})");
  script("ombrel", R"({"methods": {"health": {"close": true}, "health.status": {"close": true}}})");
  struct Case {
    std::string name;
    VantleReadiness readiness;
  };
  const Case cases[] = {{"dravik", VantleReadiness::Healthy},
                        {"ombrel", VantleReadiness::Unhealthy}};
  for (const auto& c : cases) {
    auto [child, readiness] = start(c.name);
    EXPECT_EQ(readiness, c.readiness) << c.name;
    EXPECT_TRUE(child.try_reap().value() == std::nullopt) << c.name << " should still run";
    const std::string pid = std::to_string(child.pid());
    EXPECT_EQ(read_file(dir_.path() / (c.name + "-f.pid")), pid);
    if (c.readiness == VantleReadiness::Healthy) {
      EXPECT_TRUE(logs_.has(info, "  " + c.name + " healthy (PID: Some(" + pid + "))"));
    } else {
      EXPECT_TRUE(logs_.has(warn, c.name + " health check failed after retries (incubating)"));
    }

    const fs::path logs = dir_.path() / "logs";
    EXPECT_EQ(mode_of(logs) & ~0770u, 0u);
    for (const char* stream : {".stdout.log", ".stderr.log"}) {
      EXPECT_EQ(mode_of(logs / (c.name + stream)) & ~0660u, 0u) << stream;
    }
    // The stand-in prints its "listening" line on standard output once bound.
    EXPECT_NE(read_file(logs / (c.name + ".stdout.log")).find("listening unix"), std::string::npos);

    std::ifstream record(standins_.path() / (c.name + ".record"));
    std::string first;
    std::getline(record, first);
    const auto start = boost::json::parse(first);
    const boost::json::array argv = {
        test_support::built_executable("verovorIre/" + c.name)->string(), "server", "--socket",
        (dir_.path() / (c.name + "-f.sock")).string()};
    EXPECT_EQ(start.at("argv"), argv);
    const auto& env = start.at("env").as_object();
    EXPECT_EQ(env.at("FAMILY_ID"), "f");
    EXPECT_EQ(env.at("NODE_ID"), "n1");
    EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY")) << c.name;
    stop(child);
  }
}

TEST_F(NucleusProcsTest, SpawnFailuresAndUnwritableLogs) {
  auto missing = spawn_nucleus_vantle("ghost", dir_.path() / "no-such-program",
                                      dir_.path() / "ghost-f.sock", "f", "n1", dir_.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to spawn ghost");

  // "logs" taken by a file: the vantle runs with its output discarded.
  fs::remove_all(dir_.path() / "logs");
  std::ofstream(dir_.path() / "logs") << "not a directory";
  auto [child, readiness] = start("kestrum");
  EXPECT_EQ(readiness, VantleReadiness::Healthy);
  EXPECT_TRUE(logs_.has(warn, "Could not create log files for kestrum, output discarded"));
  stop(child);

  auto never = test_support::run(
      io_, wait_for_vantle_socket(dir_.path() / "never.sock", std::chrono::milliseconds(300)));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(),
            "Socket " + (dir_.path() / "never.sock").string() + " did not appear within 300ms");
}

// What an earlier VEZERAR left is removed, whatever the listing order; what is alive or not a
// socket of ours stays.
TEST_F(NucleusProcsTest, CleanupRemovesOnlyDeadSocketsAndOrphanPidFiles) {
  const fs::path dir = dir_.path() / "run" / "vz";
  {
    // The socket directory is made as every socket directory is, whatever the umask.
    test_support::UmaskScope umask(0077);
    ASSERT_TRUE(cleanup_stale_sockets(dir));
  }
  EXPECT_EQ(mode_of(dir), 0770u);
  EXPECT_EQ(mode_of(dir_.path() / "run") & ~0770u, 0u);
  EXPECT_TRUE(logs_.lines().empty());

  make_socket(dir / "a-f.sock", false);
  std::ofstream(dir / "a-f.pid") << "123";
  ASSERT_TRUE(cleanup_stale_sockets(dir));
  EXPECT_EQ(logs_.messages(),
            (std::vector<std::string>{"  Removed stale socket: " + (dir / "a-f.sock").string(),
                                      "  Cleaned up 1 stale socket(s) from " + dir.string()}));
  EXPECT_TRUE(fs::is_empty(dir));
  logs_.clear();

  make_socket(dir / "a-f.sock", false);
  std::ofstream(dir / "a-f.pid") << "123";
  make_socket(dir / "a-f.jsonrpc.sock", false);
  const int live = make_socket(dir / "b-f.sock", true);
  std::ofstream(dir / "b-f.pid") << "124";
  std::ofstream(dir / "orphan-f.pid") << "125";
  // Not sockets of a VEZERAR, or not to be followed: kept.
  std::ofstream(dir / "x.sock") << "a file";
  make_socket(dir_.path() / "elsewhere.sock", false);
  fs::create_symlink(dir_.path() / "elsewhere.sock", dir / "link-f.sock");
  for (const char* name : {".sock", "notes.txt", "x.sock.bak"}) std::ofstream(dir / name) << "";

  ASSERT_TRUE(cleanup_stale_sockets(dir));
  ::close(live);

  for (const char* gone : {"a-f.sock", "a-f.pid", "a-f.jsonrpc.sock", "orphan-f.pid"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
  }
  for (const char* kept :
       {"b-f.sock", "b-f.pid", "x.sock", "link-f.sock", ".sock", "notes.txt", "x.sock.bak"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir_.path() / "elsewhere.sock")));
  EXPECT_TRUE(logs_.has(info, "  Cleaned up 2 stale socket(s) from " + dir.string()));
  EXPECT_TRUE(logs_.has(info, "  Removed stale socket: " + (dir / "a-f.sock").string()));
  EXPECT_EQ(logs_.count(info, "  Removed stale socket: "), 2u);
}

TEST_F(NucleusProcsTest, ScanReportsOnlyThisFamilysAnsweringVantles) {
  EXPECT_EQ(test_support::run(io_, detect_running_vantles(dir_.path() / "missing", "f")),
            std::nullopt);

  const fs::path dir = dir_.path();
  test_support::ChildProcess lyrion =
      test_support::start_standin("lyrion", (dir / "lyrion-f.sock").string());
  make_socket(dir / "ferrox-f.sock", false);
  make_socket(dir / "lyrion-g.sock", false);
  make_socket(dir / "x.y-f.sock", false);

  const auto active = test_support::run(io_, detect_running_vantles(dir, "f"));
  EXPECT_EQ(active, std::optional(std::vector<std::string>{"lyrion"}));
  EXPECT_TRUE(logs_.has(info, "  Detected active lyrion"));
  EXPECT_TRUE(logs_.has(info, "  Stale socket for ferrox (will replace)"));
  // Another family's socket and a dotted name are not probed.
  EXPECT_FALSE(logs_.contains("lyrion-g"));
  EXPECT_FALSE(logs_.contains("x.y"));
  EXPECT_EQ(logs_.lines().size(), 2u);
}

}  // namespace
}  // namespace halvex::cli
