// Lifecycle faults with real processes: stand-in vantles that crash on a health call, are killed
// from outside, die on start or ignore the terminate signal, supervised by the real manager with
// its monitoring period and back-off shortened, until resurrection gives up, and respawns stopped
// while they wait for their socket. Whatever happens, every child the manager started is reaped:
// none is left behind as a zombie.

#include "base/log_targets.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::lifecycle_manager {
namespace lifecycle_faults_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

class LifecycleFaultsTest : public ::testing::Test {
 protected:
  LifecycleFaultsTest() {
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
    // Respawns get the manager's own command line: the stand-in learns its script from here.
    env_.set("STANDIN_SCRIPT", script_.string());
    for (const char* name : {"STANDIN_DIR", "STANDIN_RECORD", "STANDIN_RECORD_DIR", "STANDIN_ZRQN",
                             "STANDIN_RECORD_CONNECTIONS", "VANTLE_SOCKET", "VANTLE_TCP_PORT"}) {
      env_.unset(name);
    }
    manager_.set_monitoring_interval(50ms);
  }

  ~LifecycleFaultsTest() override {
    // The monitoring loop ends at its next tick; what is still suspended goes with the runtime.
    manager_.shutdown()->write([](bool& down) { down = true; });
    run_until([] { return false; }, 200ms);
  }

  fs::path socket(const std::string& name) const { return dir_.path() / (name + "-f1.sock"); }

  static fs::path binary(const std::string& name) {
    auto path = test_support::built_executable("verovorIre/" + name);
    if (!path) throw std::runtime_error("no stand-in " + name + " in the build tree");
    return *path;
  }

  void write_script(const std::string& text) { std::ofstream(script_, std::ios::trunc) << text; }

  // Supervised as nucleus start leaves a vantle it launched: restartable from its executable,
  // here with a back-off of 20 ms doubled per attempt up to 50 ms.
  void supervise(const std::string& name, pid_t pid, std::uint32_t max_attempts) {
    manager_.register_launched_vantle(name, socket(name), static_cast<std::uint32_t>(pid),
                                      binary(name), name, PidOrigin::kStartedByHalvex);
    manager_.vantles()->write([&](LifecycleManager::VantleMap& vantles) {
      ResurrectionConfig& config = vantles.at(name).resurrection_config;
      config.max_attempts = max_attempts;
      config.base_delay = 20ms;
      config.max_delay = 50ms;
    });
  }

  void start_monitoring() { test_support::run(io_, manager_.start_monitoring()); }

  // Runs the runtime in short turns until `done` holds or `limit` has passed, calling `each`
  // between turns; whether `done` held in the end.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                 const std::function<void()>& each = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (each) each();
      io_.restart();
      io_.run_for(20ms);
    }
    return done();
  }

  ManagedVantle record(const std::string& name) const { return record(manager_, name); }
  static ManagedVantle record(const LifecycleManager& manager, const std::string& name) {
    return manager.get_vantle(name).value();
  }

  // Gives the exit watchers a bounded time to see the last exits, then fails for every child of
  // this process that is left: a zombie nobody reaped, or a process still running.
  void expect_every_child_reaped() {
    run_until([] { return test_support::children_of(::getpid()).empty(); }, 10s);
    const auto left = test_support::children_of(::getpid());
    EXPECT_TRUE(left.empty()) << "children left: " << test_support::describe_processes(left);
  }

  // The back-off lines of `attempts` attempts with a 20 ms base delay capped at 50 ms, and the
  // line that gives up after them.
  void expect_backoff_then_exhausted(const std::string& name, std::uint32_t attempts) {
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
      const auto delay = std::min(20u << (attempt - 1), 50u);
      const std::string line = "🔄 Resurrecting " + name + " (attempt " + std::to_string(attempt) +
                               "/" + std::to_string(attempts) +
                               ", delay: " + std::to_string(delay) + "ms)";
      EXPECT_TRUE(resurrection_.has(info, line)) << line;
    }
    EXPECT_EQ(resurrection_.count(info, "🔄 Resurrecting " + name + " "), attempts);
    EXPECT_TRUE(resurrection_.has(
        err, "💀 " + name + " resurrection exhausted (" + std::to_string(attempts) + " attempts)"));
    EXPECT_EQ(resurrection_.count(info, "✅ " + name + " respawned from binary (PID: Some("),
              attempts);
    const ManagedVantle after = record(name);
    const auto* apoptosis = after.state.get_if<LifecycleState::Apoptosis>();
    ASSERT_NE(apoptosis, nullptr) << after.state.json_name();
    EXPECT_EQ(apoptosis->reason, ApoptosisReason::resurrection_exhausted());
    EXPECT_EQ(after.metrics.resurrection_count, attempts);
  }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
  fs::path script_ = dir_.path() / "standin.json";
  test_logs::LogCapture monitoring_{std::string(base::log_targets::kLifecycleManagerMonitoring)};
  test_logs::LogCapture resurrection_{
      std::string(base::log_targets::kLifecycleManagerResurrection)};
  boost::asio::io_context io_;
  LifecycleManager manager_ = LifecycleManager::make("f1");
};

TEST_F(LifecycleFaultsTest, ACrashedOrKilledVantleIsResurrectedWithBackOffUntilGivenUp) {
  constexpr std::uint32_t kAttempts = 4;
  const struct {
    std::string name;
    std::string script;
    bool killed_from_outside;  // SIGKILL to each instance once monitoring found it active
    std::string exit;          // how each respawned instance ends, as its watcher logs it
  } cases[] = {
      // Its second health call ends it: monitoring sees it healthy once, then gone.
      {"vimble", R"({"methods": {"health": {"crash_after": 2}}})", false, "exit status: 70"},
      {"grubwick", R"({"methods": {}})", true, "signal: 9 (SIGKILL)"},
  };
  start_monitoring();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(c.script);
    test_support::ChildProcess first =
        test_support::start_standin(c.name, socket(c.name).string(), boost::json::parse(c.script));
    supervise(c.name, first.pid(), kAttempts);

    std::set<std::uint32_t> killed;
    const auto kill_active = [&] {
      if (!c.killed_from_outside) return;
      const ManagedVantle now = record(c.name);
      if (now.state.is<LifecycleState::Active>() && now.pid && killed.insert(*now.pid).second) {
        ::kill(static_cast<pid_t>(*now.pid), SIGKILL);
      }
    };
    const std::string exit_line = "[" + c.name + "] exited with " + c.exit;
    const bool gave_up = run_until(
        [&] {
          return resurrection_.count(err, "💀 " + c.name + " resurrection exhausted") == 1 &&
                 resurrection_.count(warn, exit_line) == kAttempts;
        },
        120s, kill_active);

    ASSERT_TRUE(gave_up) << "state " << record(c.name).state.json_name();
    expect_backoff_then_exhausted(c.name, kAttempts);
    EXPECT_TRUE(monitoring_.has(warn, "🔴 " + c.name +
                                          " DEGRADED after 3 failures: Some(\"RPC "
                                          "ping failed: Health ping failed (both "
                                          "plain JSON-RPC and ZRQN)\")"));
    const auto status = first.wait_for_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(c.killed_from_outside ? status->signal : status->code,
              c.killed_from_outside ? SIGKILL : 70);
    if (c.killed_from_outside) {
      EXPECT_EQ(killed.size(), kAttempts + 1);
    }
    expect_every_child_reaped();
  }
}

TEST_F(LifecycleFaultsTest, AVantleThatDiesOnStartIsResurrectedWithBackOffUntilGivenUp) {
  constexpr std::uint32_t kAttempts = 2;
  write_script(R"({"crash_on_start": true})");
  auto first = test_support::ChildProcess::spawn(
      {binary("corlath").string(), "server", "--socket", socket("corlath").string()});
  ASSERT_TRUE(first);
  // Registered once it has died, as nucleus start registers a vantle after its start wait.
  const auto status = first->wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 70);
  supervise("corlath", first->pid(), kAttempts);
  start_monitoring();

  // Each respawn waits its 10 s for a socket that never comes.
  const std::string exit_line = "[corlath] exited with exit status: 70";
  const bool gave_up = run_until(
      [&] {
        return resurrection_.count(err, "💀 corlath resurrection exhausted") == 1 &&
               resurrection_.count(warn, exit_line) == kAttempts;
      },
      120s);

  ASSERT_TRUE(gave_up) << "state " << record("corlath").state.json_name();
  expect_backoff_then_exhausted("corlath", kAttempts);
  EXPECT_TRUE(monitoring_.has(warn,
                              "🔴 corlath DEGRADED after 3 failures: Some(\"Socket not "
                              "found: " +
                                  socket("corlath").string() + "\")"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket("corlath"))));
  expect_every_child_reaped();
}

// The kill sequence on a respawned vantle that ignores the terminate signal: it is killed, and
// the respawn's own exit watcher, the only holder of its handle, reaps it.
TEST_F(LifecycleFaultsTest, ARespawnedVantleThatIgnoresSigtermIsKilledAndReaped) {
  write_script(R"({"ignore_sigterm": true})");
  manager_.register_launched_vantle("ombrel", socket("ombrel"), std::nullopt, binary("ombrel"),
                                    "ombrel");
  manager_.vantles()->write([](LifecycleManager::VantleMap& vantles) {
    ManagedVantle& record = vantles.at("ombrel");
    record.state = LifecycleState::Degraded{base::now_utc(), "test", 0};
    record.resurrection_config.base_delay = 1ms;
  });
  const auto respawned = test_support::run(io_, manager_.resurrect("ombrel"));
  ASSERT_TRUE(respawned) << respawned.error().full();
  const auto pid = record("ombrel").pid;
  ASSERT_TRUE(pid);
  ASSERT_TRUE(fs::exists(socket("ombrel")));

  test_support::run(io_, manager_.apoptosis("ombrel", ApoptosisReason::user_request()));

  EXPECT_TRUE(
      resurrection_.has(warn, "⚠️ ombrel didn't terminate gracefully, sending SIGKILL"));
  EXPECT_TRUE(record("ombrel").state.is<LifecycleState::Dead>());
  EXPECT_TRUE(run_until(
      [&] { return resurrection_.has(warn, "[ombrel] exited with signal: 9 (SIGKILL)"); }, 10s));
  expect_every_child_reaped();
}

// Whether `pid` is a child of this process that has not ended (a zombie has).
bool runs_as_child(pid_t pid) {
  for (const auto& child : test_support::children_of(::getpid())) {
    if (child.pid == pid) return child.state != 'Z' && child.state != 'X';
  }
  return false;
}

// A respawn's process is under its record from its start: a stop while the respawn still waits
// for the vantle's socket ends it, be it the stop at shutdown or the vantle's apoptosis, from a
// binary path or a deployment node alike; the attempt then says what became of the process
// instead of calling it respawned.
TEST_F(LifecycleFaultsTest, AStopWhileARespawnWaitsForItsSocketEndsTheRespawnedProcess) {
  // Tells its pid and never makes its socket.
  const fs::path bin_dir = dir_.path() / "bin";
  fs::create_directories(bin_dir);
  const fs::path binary = bin_dir / "sluggard";
  const fs::path started = dir_.path() / "sluggard.started";
  std::ofstream(binary) << "#!/bin/sh\necho $$ > " << started << ".part\nmv " << started << ".part "
                        << started << "\nexec sleep 300\n";
  fs::permissions(binary, fs::perms::owner_all);
  env_.unset("NORVANE_DUVIDAV_BIN");
  env_.set("HALVEX_DUVIDAV_BIN_DIR", bin_dir.string());
  const std::string name = "sluggard";
  const struct {
    std::string label;
    bool from_node;
    bool by_apoptosis;
  } cases[] = {
      {"binary, apoptosis", false, true},
      {"node, apoptosis", true, true},
      {"binary, stop", false, false},
      {"node, stop", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    resurrection_.clear();
    fs::remove(started);
    fs::remove(socket(name));
    // The stop at shutdown is the last thing a manager does: each case has one of its own.
    LifecycleManager manager = LifecycleManager::make("f1");
    if (c.from_node) {
      neural_graph::GraphNode node;
      node.id = name;
      manager.register_vantle(name, socket(name), std::nullopt, node);
    } else {
      manager.register_launched_vantle(name, socket(name), std::nullopt, binary, name);
    }
    manager.vantles()->write([&](LifecycleManager::VantleMap& vantles) {
      ManagedVantle& record = vantles.at(name);
      record.state = LifecycleState::Degraded{base::now_utc(), "test", 0};
      record.resurrection_config.base_delay = 1ms;
    });
    std::optional<base::Result<void>> outcome;
    auto attempt = [&]() -> boost::asio::awaitable<void> {
      outcome = co_await manager.resurrect(name);
    };
    boost::asio::co_spawn(io_, attempt(), boost::asio::detached);
    ASSERT_TRUE(run_until([&] { return fs::exists(started); }, 30s));
    pid_t pid = 0;
    std::ifstream(started) >> pid;
    ASSERT_GT(pid, 0);

    if (c.by_apoptosis) {
      test_support::run(io_, manager.apoptosis(name, ApoptosisReason::user_request()));
    } else {
      test_support::run(io_, manager.stop_started_processes());
    }

    EXPECT_FALSE(runs_as_child(pid)) << "the stop left the respawned process running";
    EXPECT_TRUE(record(manager, name).state.is<LifecycleState::Dead>());
    EXPECT_FALSE(record(manager, name).pid);
    // The socket turns up after all: the attempt ends its wait and finds its record moved on.
    std::ofstream(socket(name)) << "";
    ASSERT_TRUE(run_until([&] { return outcome.has_value(); }, 30s));
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(resurrection_.count(info, "✅ " + name + " respawned"), 0u);
    const std::string what =
        c.by_apoptosis
            ? fmt::format(
                  "⚠️ {} changed while its respawned process (PID: Some({})) waited for its "
                  "socket: its record is dead and no longer holds the process",
                  name, pid)
            : fmt::format(
                  "⚠️ halvex is stopping: {}'s respawned process (PID: Some({})) is stopped "
                  "with the others",
                  name, pid);
    EXPECT_TRUE(resurrection_.has(warn, what)) << what;
    EXPECT_TRUE(record(manager, name).state.is<LifecycleState::Dead>());
    expect_every_child_reaped();
  }
}

// The descriptors this process holds, each with what it points at (the listing's own directory
// descriptor among them, at the same number while nothing else changed).
std::map<std::string, std::string> open_descriptors() {
  std::map<std::string, std::string> fds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    fds.emplace(entry.path().filename().string(),
                fs::read_symlink(entry.path(), unreadable).string());
  }
  return fds;
}

TEST_F(LifecycleFaultsTest, ARespawnFromAnExecutableThatCannotRunStartsNothingAndHoldsNothing) {
  const fs::path plain = dir_.path() / "plain";
  std::ofstream(plain) << "#!/bin/sh\nsleep 100\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path no_interpreter = dir_.path() / "no-interpreter";
  std::ofstream(no_interpreter) << "#!/nonexistent/interpreter\n";
  fs::permissions(no_interpreter, fs::perms::owner_all);
  const fs::path directory = dir_.path() / "directory";
  fs::create_directory(directory);
  // The runtime's own descriptors (its reactor, its timers) are made by a first wait.
  auto warm_up = []() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  test_support::run(io_, warm_up());
  fs::create_directories(dir_.path() / "logs");

  for (const fs::path& binary : {dir_.path() / "missing", plain, no_interpreter, directory}) {
    SCOPED_TRACE(binary.string());
    resurrection_.clear();
    manager_.register_launched_vantle("kestrum", socket("kestrum"), std::nullopt, binary,
                                      "kestrum");
    manager_.vantles()->write([](LifecycleManager::VantleMap& vantles) {
      ManagedVantle& record = vantles.at("kestrum");
      record.state = LifecycleState::Degraded{base::now_utc(), "test", 0};
      record.resurrection_config.base_delay = 1ms;
    });
    const auto before = open_descriptors();

    const auto respawned = test_support::run(io_, manager_.resurrect("kestrum"));

    ASSERT_FALSE(respawned);
    EXPECT_FALSE(respawned.error().message().empty());
    EXPECT_TRUE(resurrection_.has(info, "🔄 Respawning kestrum from binary: " + binary.string()));
    EXPECT_EQ(resurrection_.count(info, "✅ kestrum respawned"), 0u);
    // The attempt is counted; the record keeps its state and has no process.
    const ManagedVantle after = record("kestrum");
    EXPECT_TRUE(after.state.is<LifecycleState::Degraded>());
    EXPECT_EQ(after.metrics.resurrection_count, 1u);
    EXPECT_FALSE(after.pid);
    EXPECT_FALSE(fs::exists(dir_.path() / "kestrum-f1.pid"));
    EXPECT_TRUE(test_support::children_of(::getpid()).empty())
        << test_support::describe_processes(test_support::children_of(::getpid()));
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace lifecycle_faults_test
}  // namespace halvex::lifecycle_manager
