// Resurrection: the decisions taken under the lock (state, limit, back-off), the respawn of a
// real stand-in from its binary path, one attempt per vantle at a time, and the old socket
// cleared only when it is a socket nobody answers on.

#include "base/log_targets.hpp"
#include "base/plain_name.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/refused_names.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::lifecycle_manager {
namespace resurrection_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The NUL-separated entries of /proc/<pid>/<file> (cmdline, environ).
std::vector<std::string> proc_list(pid_t pid, const std::string& file) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', start)) {
    out.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// The pid of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  auto child = test_support::ChildProcess::spawn({"/bin/true"});
  if (!child) throw std::runtime_error("cannot start /bin/true");
  if (!child->wait_for_exit(10s)) throw std::runtime_error("/bin/true did not end");
  return static_cast<std::uint32_t>(child->pid());
}

class ResurrectionTest : public ::testing::Test {
 protected:
  ResurrectionTest() {
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
    env_.set("HALVEX_JWT_SECRET", "halvex-signing-secret");
  }
  ~ResurrectionTest() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  fs::path socket(const std::string& name) const { return dir_.path() / (name + "-f1.sock"); }

  // Changes the record in place, as monitoring would have left it.
  void edit(const std::string& name, const std::function<void(ManagedVantle&)>& change) {
    manager_.vantles()->write([&](LifecycleManager::VantleMap& map) { change(map.at(name)); });
  }
  void degrade(const std::string& name, std::uint32_t attempts) {
    edit(name, [&](ManagedVantle& record) {
      record.state = LifecycleState::Degraded{base::now_utc(), "test", attempts};
      record.resurrection_config.base_delay = 1ms;
    });
  }
  ManagedVantle record(const std::string& name) const { return *manager_.get_vantle(name); }

  base::Result<void> resurrect(const std::string& name) {
    return test_support::run(io_, manager_.resurrect(name));
  }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
  test_logs::LogCapture log_{std::string(base::log_targets::kLifecycleManagerResurrection)};
  boost::asio::io_context io_;
  LifecycleManager manager_ = LifecycleManager::make("f1");
  std::vector<pid_t> started_;
};

TEST_F(ResurrectionTest, DecidesFromStateLimitAndConfigurationBeforeAnyRespawn) {
  struct Case {
    std::string label;
    std::function<void(ManagedVantle&)> setup;
    std::optional<spdlog::level::level_enum> level;
    std::string line;
    std::string state_after;
    std::uint32_t count_after;
  };
  const auto degraded = [](std::uint32_t attempts, std::chrono::nanoseconds max_delay = 60s) {
    return [=](ManagedVantle& record) {
      record.state = LifecycleState::Degraded{base::now_utc(), "test", attempts};
      record.resurrection_config.base_delay = 1ms;
      record.resurrection_config.max_delay = max_delay;
    };
  };
  const std::vector<Case> cases = {
      {"incubating", [](ManagedVantle&) {}, std::nullopt, "", "incubating", 0},
      {"disabled",
       [&](ManagedVantle& record) {
         degraded(0)(record);
         record.resurrection_config.enabled = false;
       },
       warn, "⚠️ Resurrection disabled for vimble", "degraded", 0},
      {"exhausted", degraded(5), err, "💀 vimble resurrection exhausted (5 attempts)", "apoptosis",
       0},
      // Carried over past the limit by monitoring: exhausted at once, the count shown as it is.
      {"beyond the limit", degraded(7), err, "💀 vimble resurrection exhausted (7 attempts)",
       "apoptosis", 0},
      {"last attempt", degraded(4), info, "🔄 Resurrecting vimble (attempt 5/5, delay: 16ms)",
       "degraded", 1},
      {"capped delay", degraded(3, 5ms), info, "🔄 Resurrecting vimble (attempt 4/5, delay: 5ms)",
       "degraded", 1},
      {"dead",
       [](ManagedVantle& record) {
         record.state = LifecycleState::Dead{base::now_utc(), "gone"};
         record.resurrection_config.base_delay = 3ms;
       },
       info, "🔄 Resurrecting vimble (attempt 1/5, delay: 3ms)", "dead", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    // Nothing to respawn from: an attempt that goes ahead ends at the warning.
    manager_.register_vantle("vimble", socket("vimble"), std::nullopt, std::nullopt);
    edit("vimble", c.setup);

    const auto result = resurrect("vimble");

    ASSERT_TRUE(result) << result.error().full();
    const ManagedVantle after = record("vimble");
    EXPECT_EQ(after.state.json_name(), c.state_after);
    EXPECT_EQ(after.metrics.resurrection_count, c.count_after);
    EXPECT_EQ(after.last_resurrection.has_value(), c.count_after > 0);
    if (c.level) {
      EXPECT_TRUE(log_.has(*c.level, c.line));
    } else {
      EXPECT_TRUE(log_.lines().empty());
    }
    EXPECT_EQ(
        log_.has(warn, "⚠️ No deployment node or binary path for vimble - cannot resurrect"),
        c.count_after > 0);
    if (c.state_after == "apoptosis") {
      EXPECT_EQ(after.state.get_if<LifecycleState::Apoptosis>()->reason,
                ApoptosisReason::resurrection_exhausted());
    }
    if (c.label == "last attempt") {
      EXPECT_EQ(after.state.get_if<LifecycleState::Degraded>()->resurrection_attempts, 5u);
    }
  }

  const auto unknown = resurrect("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Vantle not found: nobody");
}

TEST_F(ResurrectionTest, RespawnsAStandInFromItsBinaryPath) {
  auto binary = test_support::built_executable("verovorIre/lyrion");
  ASSERT_TRUE(binary);
  // Nothing listens at the socket path: the record is all that is left of the old vantle.
  manager_.register_launched_vantle("lyrion", socket("lyrion"), std::nullopt, *binary, "lyrion");
  degrade("lyrion", 0);
  edit("lyrion", [](ManagedVantle& record) { record.metrics.health_failures = 3; });

  const auto result = resurrect("lyrion");

  ASSERT_TRUE(result) << result.error().full();
  const ManagedVantle after = record("lyrion");
  ASSERT_TRUE(after.pid);
  started_.push_back(static_cast<pid_t>(*after.pid));
  EXPECT_TRUE(after.state.is<LifecycleState::Incubating>());
  EXPECT_EQ(after.state.get_if<LifecycleState::Incubating>()->timeout_ms, kIncubationTimeoutMs);
  EXPECT_EQ(after.pid_origin, PidOrigin::kStartedByHalvex);
  EXPECT_EQ(after.metrics.health_failures, 0u);
  EXPECT_EQ(after.metrics.resurrection_count, 1u);
  EXPECT_TRUE(after.last_resurrection);

  const std::string pid = std::to_string(*after.pid);
  for (const std::string& line : std::vector<std::string>{
           "🔄 Resurrecting lyrion (attempt 1/5, delay: 1ms)",
           "🔄 Respawning lyrion from binary: " + binary->string(),
           "✅ lyrion respawned from binary (PID: Some(" + pid + "))",
       }) {
    EXPECT_TRUE(log_.has(info, line)) << line;
  }
  EXPECT_EQ(read_file(dir_.path() / "lyrion-f1.pid"), pid);
  // The respawn waited for the socket, so the new process has long finished its exec.
  EXPECT_TRUE(fs::exists(socket("lyrion")));
  EXPECT_EQ(proc_list(*after.pid, "cmdline"),
            (std::vector<std::string>{binary->string(), "server", "--socket",
                                      socket("lyrion").string()}));
  std::map<std::string, std::string> env;
  for (const auto& entry : proc_list(*after.pid, "environ")) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  EXPECT_EQ(env["LYRION_SOCKET"], socket("lyrion").string());
  EXPECT_EQ(env["HALVEX_SOCKET_DIR"], dir_.path().string());
  EXPECT_EQ(env["NODE_ID"], "lyrion");
  EXPECT_EQ(env["FAMILY_ID"], "f1");
  EXPECT_FALSE(env.contains("HALVEX_JWT_SECRET"));

  const fs::path stdout_log = dir_.path() / "logs" / "lyrion.stdout.log";
  const std::string listening = "listening unix " + socket("lyrion").string();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_file(stdout_log).find(listening) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(read_file(stdout_log).find(listening), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_.path() / "logs" / "lyrion.stderr.log"));
}

TEST_F(ResurrectionTest, RespawnsFromTheDeploymentNodeThroughTheSpawner) {
  auto build = test_support::build_dir();
  ASSERT_TRUE(build);
  env_.unset("NORVANE_DUVIDAV_BIN");
  env_.set("HALVEX_DUVIDAV_BIN_DIR", (*build / "verovorIre").string());
  test_logs::LogCapture spawner_log{std::string(base::log_targets::kExecutorVantleSpawner)};
  neural_graph::GraphNode node;
  node.id = "lyrion";
  node.operation = neural_graph::Operation{};
  node.operation->params["mode"] = "serve";
  node.operation->environment = neural_graph::StringMap{{"LYRION_TOKEN", "t"}};
  manager_.register_vantle("lyrion", socket("lyrion"), dead_pid(), node);
  degrade("lyrion", 0);

  const auto result = resurrect("lyrion");

  ASSERT_TRUE(result) << result.error().full();
  const ManagedVantle after = record("lyrion");
  ASSERT_TRUE(after.pid);
  started_.push_back(static_cast<pid_t>(*after.pid));
  EXPECT_TRUE(after.state.is<LifecycleState::Incubating>());
  EXPECT_EQ(after.pid_origin, PidOrigin::kStartedByHalvex);
  EXPECT_TRUE(log_.has(info, "🌱 Respawning lyrion from deployment node"));
  EXPECT_TRUE(log_.has(info, "✅ lyrion respawned (PID: Some(" + std::to_string(*after.pid) + "))"));
  EXPECT_TRUE(spawner_log.has(info, "   Setting env: LYRION_TOKEN=***"));
  // The manager's socket assignments give the vantle the path it was registered with.
  const std::vector<std::string> args = proc_list(*after.pid, "cmdline");
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 4),
            (std::vector<std::string>{"serve", "--socket", socket("lyrion").string()}));

  // The child's output reaches the log through the forwarders the respawn started.
  const std::string listening = "[lyrion] listening unix " + socket("lyrion").string();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!spawner_log.has(info, listening) && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_for(20ms);
  }
  EXPECT_TRUE(spawner_log.has(info, listening));
}

// Once the process of a respawn has ended and halvex has reaped it, its pid may name any process
// started later: the record forgets it, so that no later stop signals it.
TEST_F(ResurrectionTest, ForgetsTheProcessOfARespawnOnceItHasReapedIt) {
  auto build = test_support::build_dir();
  ASSERT_TRUE(build);
  env_.unset("NORVANE_DUVIDAV_BIN");
  env_.set("HALVEX_DUVIDAV_BIN_DIR", (*build / "verovorIre").string());
  test_logs::LogCapture spawner_log{std::string(base::log_targets::kExecutorVantleSpawner)};
  const std::string exited = "exited with signal: 9 (SIGKILL)";
  const struct {
    std::string name;
    bool from_node;
    test_logs::LogCapture& watcher_log;
  } cases[] = {
      {"lyrion", false, log_},
      {"ferrox", true, spawner_log},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.from_node) {
      neural_graph::GraphNode node;
      node.id = c.name;
      manager_.register_vantle(c.name, socket(c.name), std::nullopt, node);
    } else {
      auto binary = test_support::built_executable("verovorIre/" + c.name);
      ASSERT_TRUE(binary);
      manager_.register_launched_vantle(c.name, socket(c.name), std::nullopt, *binary, c.name);
    }
    // Respawned twice: the second time, the record is registered again meanwhile, with the
    // same pid as a client reported it; the new record keeps the child halvex started, and
    // forgets it once it is reaped, but its socket is not the reaped child's registration's.
    for (const bool registered_again : {false, true}) {
      SCOPED_TRACE(registered_again ? "registered again" : "same registration");
      c.watcher_log.clear();
      degrade(c.name, 0);
      ASSERT_TRUE(resurrect(c.name));
      const ManagedVantle respawned = record(c.name);
      ASSERT_TRUE(respawned.pid);
      ASSERT_EQ(respawned.pid_origin, PidOrigin::kStartedByHalvex);
      const std::uint32_t pid = *respawned.pid;
      if (registered_again) {
        manager_.register_vantle(c.name, socket(c.name), pid, respawned.deployment_node);
        if (!c.from_node) {
          edit(c.name, [&](ManagedVantle& record) { record.binary_path = respawned.binary_path; });
        }
      }

      ::kill(static_cast<pid_t>(pid), SIGKILL);
      const std::string line = "[" + c.name + "] " + exited;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!c.watcher_log.has(warn, line) && std::chrono::steady_clock::now() < deadline) {
        io_.restart();
        io_.run_for(20ms);
      }
      ASSERT_TRUE(c.watcher_log.has(warn, line));

      const ManagedVantle after = record(c.name);
      // Killed, the stand-in left its socket behind; only the hook of the reaped child's own
      // registration clears it.
      EXPECT_EQ(fs::exists(fs::symlink_status(socket(c.name))), registered_again);
      if (registered_again) {
        EXPECT_FALSE(after.pid);
        EXPECT_EQ(after.pid_origin, PidOrigin::kReported);
      } else {
        EXPECT_FALSE(after.pid);
        EXPECT_EQ(after.pid_origin, PidOrigin::kReported);
        EXPECT_FALSE(after.is_virtual());
        log_.clear();
        EXPECT_FALSE(test_support::run(io_, manager_.kill_vantle(c.name)));
        EXPECT_EQ(log_.count(info, "🔪 Killing " + c.name), 0u);
      }
    }
  }
}

// A vantle that halvex has started again is one it supervises, and stays so once that process has
// ended and been reaped (monitoring will bring it back): a full registry gives up another record
// for a new name, though this one was registered before it and has not been seen since.
TEST_F(ResurrectionTest, ARespawnedVantleKeepsItsPlaceInAFullRegistryOnceItsProcessIsReaped) {
  auto binary = test_support::built_executable("verovorIre/lyrion");
  ASSERT_TRUE(binary);
  manager_.register_launched_vantle("lyrion", socket("lyrion"), std::nullopt, *binary, "lyrion");
  for (std::size_t i = 0; i + 2 < LifecycleManager::kMaxManagedVantles; ++i) {
    const std::string name = "keeper-" + std::to_string(i);
    ASSERT_TRUE(manager_.register_launched_vantle(name, socket(name), 4'000'000'000u, "/bin/true",
                                                  name, PidOrigin::kStartedByHalvex));
  }
  manager_.register_vantle("junk", socket("junk"), std::nullopt, std::nullopt);
  degrade("lyrion", 0);
  ASSERT_TRUE(resurrect("lyrion"));
  const auto pid = record("lyrion").pid;
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (record("lyrion").pid && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_for(20ms);
  }
  ASSERT_FALSE(record("lyrion").pid);

  ASSERT_TRUE(manager_.register_vantle("newcomer", socket("newcomer"), std::nullopt, std::nullopt));

  EXPECT_TRUE(manager_.get_vantle("lyrion"));
  EXPECT_FALSE(manager_.get_vantle("junk"));
}

TEST_F(ResurrectionTest, ASecondCallWhileOneRunsReturnsAtOnce) {
  manager_.register_vantle("vimble", socket("vimble"), std::nullopt, std::nullopt);
  degrade("vimble", 0);
  edit("vimble", [](ManagedVantle& record) { record.resurrection_config.base_delay = 300ms; });
  bool second_done_first = false;
  bool first_done = false;

  auto first = [&]() -> boost::asio::awaitable<void> {
    const auto result = co_await manager_.resurrect("vimble");
    EXPECT_TRUE(result);
    first_done = true;
  };
  auto second = [&]() -> boost::asio::awaitable<void> {
    // Let the first claim the vantle; it then sleeps through its delay.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const auto result = co_await manager_.resurrect("vimble");
    EXPECT_TRUE(result);
    second_done_first = !first_done;
  };
  test_support::run_both_to_end(io_, first(), second());

  EXPECT_TRUE(second_done_first);
  EXPECT_EQ(log_.count(info, "🔄 Resurrecting vimble"), 1u);
  EXPECT_EQ(record("vimble").metrics.resurrection_count, 1u);

  // Once the attempt is over the vantle may be resurrected again.
  edit("vimble", [](ManagedVantle& record) { record.resurrection_config.base_delay = 1ms; });
  ASSERT_TRUE(resurrect("vimble"));
  EXPECT_EQ(record("vimble").metrics.resurrection_count, 2u);
}

// A record whose name is not plain never gets one by registration; should one be there all the
// same, its respawn creates no pid file and no log file, inside the socket directory or out of it.
TEST_F(ResurrectionTest, RefusesANameThatIsNotPlainBeforeCreatingAnything) {
  // Deep enough that a name climbing three levels still lands inside the test's directory.
  const fs::path socket_dir = dir_.path() / "a" / "b" / "c";
  fs::create_directories(socket_dir);
  // Already there, so that a respawn that went ahead would not wait for it.
  std::ofstream(socket_dir / "x.sock") << "";
  for (const std::string& name : test_support::refused_names()) {
    for (const bool from_node : {false, true}) {
      SCOPED_TRACE(name + (from_node ? " from a node" : " from a binary"));
      ManagedVantle planted;
      planted.name = name;
      planted.family_id = "f1";
      planted.socket_path = socket_dir / "x.sock";
      if (from_node) {
        planted.deployment_node = neural_graph::GraphNode{};
        planted.deployment_node->id = "x";
      } else {
        planted.binary_path = "/bin/true";
      }
      planted.state = LifecycleState::Degraded{base::now_utc(), "test", 0};
      planted.resurrection_config.base_delay = 1ms;
      manager_.vantles()->write(
          [&](LifecycleManager::VantleMap& map) { map.insert_or_assign(name, planted); });

      const auto result = resurrect(name);

      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), base::plain_name_problem("vantle name", name));
      EXPECT_FALSE(record(name).pid);
    }
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    left.push_back(fs::relative(entry.path(), dir_.path()).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/x.sock"}));
}

// Whatever can refuse the respawn is asked before the old process is stopped: a vantle that
// nothing could replace keeps running under its record, with its socket where it was.
TEST_F(ResurrectionTest, ARespawnThatWouldBeRefusedStopsNothing) {
  const fs::path empty_dir = dir_.path() / "no-programs";
  fs::create_directories(empty_dir);
  env_.set("NORVANE_DUVIDAV_BIN", empty_dir.string());
  env_.set("HALVEX_DUVIDAV_BIN_DIR", empty_dir.string());
  const fs::path plain_file = dir_.path() / "plain-file";
  std::ofstream(plain_file) << "#!/bin/sh\n";
  fs::permissions(plain_file, fs::perms::owner_read | fs::perms::owner_write);
  enum class Way { kBinary, kNode, kNothing };
  const struct {
    std::string name;
    Way way;
    fs::path binary;
    std::optional<std::string> error;  // none: nothing to respawn from, no error
  } cases[] = {
      {"ferrox", Way::kBinary, dir_.path() / "gone", "No such file or directory"},
      {"lyrion", Way::kBinary, plain_file, "Permission denied"},
      {"corlath", Way::kBinary, empty_dir, "Permission denied"},
      // No stand-in plays this one: no directory searched holds a program of its name.
      {"quennet", Way::kNode, {}, "Failed to discover binary for quennet"},
      {"grubwick", Way::kNothing, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto old = test_support::ChildProcess::spawn({"/bin/sleep", "30"});
    ASSERT_TRUE(old);
    const auto pid = static_cast<std::uint32_t>(old->pid());
    // Its listener is gone, so a stop would take the socket with it.
    test_support::make_dead_socket(socket(c.name));
    switch (c.way) {
      case Way::kBinary:
        ASSERT_TRUE(manager_.register_launched_vantle(c.name, socket(c.name), pid, c.binary, c.name,
                                                      PidOrigin::kStartedByHalvex));
        break;
      case Way::kNode: {
        neural_graph::GraphNode node;
        node.id = c.name;
        ASSERT_TRUE(manager_.register_vantle(c.name, socket(c.name), pid, node));
        break;
      }
      case Way::kNothing:
        ASSERT_TRUE(manager_.register_vantle(c.name, socket(c.name), pid, std::nullopt));
        break;
    }
    edit(c.name, [](ManagedVantle& record) { record.pid_origin = PidOrigin::kStartedByHalvex; });
    degrade(c.name, 0);

    const auto result = resurrect(c.name);

    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().full().find(*c.error), std::string::npos) << result.error().full();
    } else {
      EXPECT_TRUE(result);
    }
    EXPECT_TRUE(old->running());
    const ManagedVantle after = record(c.name);
    EXPECT_EQ(after.pid, pid);
    EXPECT_EQ(after.pid_origin, PidOrigin::kStartedByHalvex);
    EXPECT_TRUE(after.state.is<LifecycleState::Degraded>()) << after.state.json_name();
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket(c.name))));
    EXPECT_EQ(log_.count(info, "🔪 Killing " + c.name), 0u);
  }
}

// A vantle registered anew during the back-off is no longer the one the attempt was for: its
// process is neither stopped nor replaced.
TEST_F(ResurrectionTest, ARegistrationAnewDuringTheBackOffStopsNothing) {
  manager_.register_launched_vantle("lyrion", socket("lyrion"), std::nullopt, "/bin/sleep",
                                    "lyrion");
  degrade("lyrion", 0);
  edit("lyrion", [](ManagedVantle& record) { record.resurrection_config.base_delay = 200ms; });
  auto newcomer = test_support::ChildProcess::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(newcomer);
  const auto pid = static_cast<std::uint32_t>(newcomer->pid());

  auto attempt = [&]() -> boost::asio::awaitable<void> {
    const auto result = co_await manager_.resurrect("lyrion");
    EXPECT_TRUE(result);
  };
  auto registration = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    EXPECT_TRUE(manager_.register_launched_vantle("lyrion", socket("lyrion"), pid, "/bin/sleep",
                                                  "lyrion", PidOrigin::kStartedByHalvex));
  };
  test_support::run_both_to_end(io_, attempt(), registration());

  EXPECT_TRUE(newcomer->running());
  EXPECT_EQ(record("lyrion").pid, pid);
  EXPECT_EQ(log_.count(info, "🔪 Killing lyrion"), 0u);
  EXPECT_TRUE(
      log_.has(warn, "⚠️ lyrion was registered anew or halvex is stopping: not respawned"));
}

TEST_F(ResurrectionTest, ClearsTheOldSocketOnlyWhenNobodyAnswersOnIt) {
  enum class Leftover { kDeadSocket, kLiveSocket, kRegularFile };
  const struct {
    std::string name;
    Leftover leftover;
    bool removed;
  } cases[] = {
      {"ferrox", Leftover::kDeadSocket, true},
      {"lyrion", Leftover::kLiveSocket, false},
      {"corlath", Leftover::kRegularFile, false},
  };
  const fs::path respawner = dir_.path() / "respawner";
  std::ofstream(respawner) << "#!/bin/sh\n[ -e \"$3\" ] || printf respawned > \"$3\"\n";
  fs::permissions(respawner, fs::perms::owner_all);
  std::vector<test_support::UnixAcceptor> listeners;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = socket(c.name);
    switch (c.leftover) {
      case Leftover::kDeadSocket:
        test_support::make_dead_socket(path);
        break;
      case Leftover::kLiveSocket: {
        auto listener = test_support::listen_unix(io_, path.string());
        ASSERT_TRUE(listener);
        listeners.push_back(std::move(*listener));
        break;
      }
      case Leftover::kRegularFile:
        std::ofstream(path) << "not a socket";
        break;
    }
    // The old process is gone: the kill sequence reports it so at once. The respawn puts a file
    // of its own at the socket path only where nothing was left there.
    manager_.register_launched_vantle(c.name, path, dead_pid(), respawner, c.name);
    degrade(c.name, 0);

    ASSERT_TRUE(resurrect(c.name));

    EXPECT_EQ(read_file(path) == "respawned", c.removed);
  }
}

}  // namespace resurrection_test
}  // namespace halvex::lifecycle_manager
