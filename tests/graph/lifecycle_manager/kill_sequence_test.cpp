#include "base/log_targets.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "graph/lifecycle_manager/signal_authority.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::lifecycle_manager {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

ChildProcess start(std::vector<std::string> argv) {
  auto child = ChildProcess::spawn(std::move(argv));
  if (!child) throw std::runtime_error("cannot start the test child");
  return std::move(*child);
}

// Whether the process has set SIGTERM to be ignored (the SigIgn mask of /proc/<pid>/status).
bool ignores_sigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
  }
  return false;
}

class KillSequenceTest : public ::testing::Test {
 protected:
  KillSequenceTest() { env_.set("HALVEX_SOCKET_DIR", dir_.path().string()); }

  std::filesystem::path socket(const std::string& name) const {
    return dir_.path() / (name + ".sock");
  }
  void register_started(const std::string& name, pid_t pid) {
    manager_.register_launched_vantle(name, socket(name), static_cast<std::uint32_t>(pid),
                                      "/bin/sleep", name, PidOrigin::kStartedByHalvex);
  }
  void register_reported(const std::string& name, std::optional<std::uint32_t> pid) {
    manager_.register_vantle(name, socket(name), pid, std::nullopt);
  }
  bool kill(const std::string& name) { return test_support::run(io_, manager_.kill_vantle(name)); }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
  test_logs::LogCapture log_{std::string(base::log_targets::kLifecycleManagerResurrection)};
  boost::asio::io_context io_;
  LifecycleManager manager_ = LifecycleManager::make("f1");
};

TEST_F(KillSequenceTest, TerminatesAProcessHalvexStartedAndKillsOneThatIgnoresIt) {
  const struct {
    std::vector<std::string> argv;
    int ended_by;
  } cases[] = {
      {{"/bin/sleep", "100"}, SIGTERM},
      // exec keeps the pid and the ignored SIGTERM, and leaves no shell child behind.
      {{"/bin/sh", "-c", "trap '' TERM; exec sleep 100"}, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    log_.clear();
    ChildProcess child = start(c.argv);
    if (c.ended_by == SIGKILL) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!ignores_sigterm(child.pid()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(ignores_sigterm(child.pid()));
    }
    register_started("vimble", child.pid());

    EXPECT_TRUE(kill("vimble"));

    const auto status = child.wait_for_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, c.ended_by);
    EXPECT_TRUE(log_.has(spdlog::level::info,
                         "🔪 Killing vimble (PID: " + std::to_string(child.pid()) + ")"));
    EXPECT_EQ(
        log_.has(spdlog::level::warn, "⚠️ vimble didn't terminate gracefully, sending SIGKILL"),
        c.ended_by == SIGKILL);
  }
}

// A vantle that stops at once on the terminate signal is gone for the grace polls while it
// waits to be reaped: no kill signal and no warning, and its exit is still there for its handle.
TEST_F(KillSequenceTest, AVantleThatStopsOnTheTerminateSignalIsLeftToBeReapedByItsHandle) {
  ChildProcess ferrox = test_support::start_standin("ferrox", socket("ferrox").string());
  register_started("ferrox", ferrox.pid());

  EXPECT_TRUE(kill("ferrox"));

  EXPECT_FALSE(log_.contains("SIGKILL"));
  const auto status = ferrox.wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(status->signal, SIGKILL);
}

TEST_F(KillSequenceTest, RefusesAReportedPidThatDoesNotListenOnTheSocket) {
  ChildProcess unrelated = start({"/bin/sleep", "100"});
  // Nothing at the socket path; a dead socket; a live listener that is another process (this one).
  auto listener = test_support::listen_unix(io_, socket("ferrox").string());
  ASSERT_TRUE(listener);
  test_support::make_dead_socket(socket("lyrion"));
  for (const std::string name : {"grubwick", "lyrion", "ferrox"}) {
    SCOPED_TRACE(name);
    register_reported(name, static_cast<std::uint32_t>(unrelated.pid()));

    EXPECT_FALSE(kill(name));

    EXPECT_TRUE(
        log_.has(spdlog::level::warn,
                 fmt::format("⚠️ Not signalling {} (PID: {}): not started by halvex and "
                             "not the listener on {}",
                             name, unrelated.pid(), socket(name).string())));
    EXPECT_EQ(log_.count(spdlog::level::info, "🔪 Killing"), 0u);
    EXPECT_FALSE(unrelated.wait_for_exit(0ms));
  }
}

// A record naming this very process, as one halvex started or as the listener on one of its own
// sockets, is never signalled: the test's process lives on to say so.
TEST_F(KillSequenceTest, NeverSignalsItsOwnProcess) {
  auto listener = test_support::listen_unix(io_, socket("own").string());
  ASSERT_TRUE(listener);
  register_started("self", ::getpid());
  register_reported("own", static_cast<std::uint32_t>(::getpid()));
  for (const std::string name : {"self", "own"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(kill(name));
    EXPECT_TRUE(log_.has(spdlog::level::warn,
                         fmt::format("⚠️ Not signalling {} (PID: {}): that is this gate's own "
                                     "process",
                                     name, ::getpid())));
  }
  EXPECT_EQ(log_.count(spdlog::level::info, "🔪 Killing"), 0u);
}

TEST_F(KillSequenceTest, SignalsAReportedPidThatListensOnTheSocket) {
  ChildProcess ferrox = test_support::start_standin("ferrox", socket("ferrox").string());
  register_reported("ferrox", static_cast<std::uint32_t>(ferrox.pid()));

  EXPECT_TRUE(kill("ferrox"));

  EXPECT_TRUE(ferrox.wait_for_exit(10s));
  EXPECT_FALSE(log_.contains("Not signalling"));
}

TEST_F(KillSequenceTest, SendsNothingWithoutAProcessToSignal) {
  ChildProcess ended = start({"/bin/true"});
  ASSERT_TRUE(ended.wait_for_exit(10s));
  const struct {
    const char* name;
    std::optional<std::uint32_t> pid;  // registered with this pid; "ghost" is not registered
    PidOrigin origin;
    bool result;
  } cases[] = {
      {"ghost", std::nullopt, PidOrigin::kStartedByHalvex, false},
      {"no-pid", std::nullopt, PidOrigin::kStartedByHalvex, false},
      // 0 would reach the process group, a value past the signed range every process.
      {"zero", 0u, PidOrigin::kStartedByHalvex, false},
      {"huge", 2147483648u, PidOrigin::kStartedByHalvex, false},
      {"max", 4294967295u, PidOrigin::kStartedByHalvex, false},
      // Reported, so that a pid the system has already handed on is never signalled here.
      {"gone", static_cast<std::uint32_t>(ended.pid()), PidOrigin::kReported, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    if (std::string_view(c.name) != "ghost") {
      manager_.register_launched_vantle(c.name, socket(c.name), c.pid, "/bin/sleep", c.name,
                                        c.origin);
    }

    EXPECT_EQ(kill(c.name), c.result);

    // Nothing was signalled, so no line says that anything is being killed.
    EXPECT_TRUE(log_.lines().empty()) << log_.messages().front();
  }
}

TEST_F(KillSequenceTest, ApoptosisRecordsTheStoppedVantleDead) {
  ChildProcess child = start({"/bin/sleep", "100"});
  register_started("corlath", child.pid());

  test_support::run(io_, manager_.apoptosis("corlath", ApoptosisReason::user_request()));

  const auto status = child.wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  const ManagedVantle corlath = manager_.get_vantle("corlath").value();
  EXPECT_FALSE(corlath.pid);
  EXPECT_EQ(corlath.pid_origin, PidOrigin::kReported);
  const auto* dead = corlath.state.get_if<LifecycleState::Dead>();
  ASSERT_NE(dead, nullptr);
  EXPECT_EQ(dead->reason, "UserRequest");
}

// Runs `change` once the vantle's apoptosis has taken its target and waits for the old process
// to go.
boost::asio::awaitable<void> while_stopping(const LifecycleManager& manager,
                                            const std::string& name, std::function<void()> change) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 1000; ++i) {
    if (manager.get_vantle(name)->state.is<LifecycleState::Apoptosis>()) break;
    timer.expires_after(1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  change();
}

// A registration anew while the apoptosis stops the old process keeps its state; the process
// halvex started stays under it until the stop has ended it, and then it holds no pid: not the
// ended one, whose number the system may hand on, nor the one the registration reported.
TEST_F(KillSequenceTest, ARegistrationThatReplacedTheRecordDuringTheKillStaysAlive) {
  ChildProcess child = start({"/bin/sleep", "100"});
  register_started("corlath", child.pid());

  test_support::run_both_to_end(io_, manager_.apoptosis("corlath", ApoptosisReason::user_request()),
                                while_stopping(manager_, "corlath", [&] {
                                  manager_.register_vantle("corlath", socket("corlath"), 31337u,
                                                           std::nullopt);
                                }));

  ASSERT_TRUE(child.wait_for_exit(10s));
  const ManagedVantle corlath = manager_.get_vantle("corlath").value();
  EXPECT_TRUE(corlath.state.is<LifecycleState::Incubating>());
  EXPECT_FALSE(corlath.pid);
  EXPECT_EQ(corlath.pid_origin, PidOrigin::kReported);
}

// A process halvex started for the record while its apoptosis stopped the one before (a respawn
// that was under way) is not the one the stop ended: it stays under the record, dead as the
// record now is, for the next stop to end.
TEST_F(KillSequenceTest, AProcessRecordedWhileTheOldOneIsStoppedStaysUnderTheRecord) {
  ChildProcess old_process = start({"/bin/sleep", "100"});
  ChildProcess respawned = start({"/bin/sleep", "100"});
  register_started("corlath", old_process.pid());

  test_support::run_both_to_end(
      io_, manager_.apoptosis("corlath", ApoptosisReason::user_request()),
      while_stopping(manager_, "corlath", [&] {
        manager_.vantles()->write([&](LifecycleManager::VantleMap& vantles) {
          vantles.at("corlath").pid = static_cast<std::uint32_t>(respawned.pid());
        });
      }));

  ASSERT_TRUE(old_process.wait_for_exit(10s));
  const ManagedVantle corlath = manager_.get_vantle("corlath").value();
  EXPECT_TRUE(corlath.state.is<LifecycleState::Dead>());
  EXPECT_EQ(corlath.pid, static_cast<std::uint32_t>(respawned.pid()));
  EXPECT_EQ(corlath.pid_origin, PidOrigin::kStartedByHalvex);

  test_support::run(io_, manager_.stop_started_processes());
  const auto status = respawned.wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(SignalAuthority, SeesAnEndedChildGoneWithoutReapingIt) {
  ChildProcess running = start({"/bin/sleep", "100"});
  ChildProcess ended = start({"/bin/sh", "-c", "exit 3"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!process_gone(ended.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }

  EXPECT_TRUE(process_gone(ended.pid()));
  EXPECT_FALSE(process_gone(running.pid()));
  // Not reaped by the look: the handle still learns how the child ended.
  const auto status = ended.wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
}

// A reported pid is signalled only when it is the listener on the record's socket, and this
// very process never, whatever a record says: not as the listener on one of its own sockets, nor
// as a process the record says halvex started.
TEST(SignalAuthority, KnowsTheListenerOfASocketByItsPeerCredentials) {
  test_env::TempDir dir;
  boost::asio::io_context io;
  const auto live = dir.path() / "live.sock";
  const auto own = dir.path() / "own.sock";
  const auto dead = dir.path() / "dead.sock";
  const auto file = dir.path() / "file";
  ChildProcess vantle = test_support::start_standin("grubwick", live.string());
  const pid_t other = vantle.pid();
  auto listener = test_support::listen_unix(io, own.string());
  ASSERT_TRUE(listener);
  test_support::make_dead_socket(dead);
  std::ofstream(file) << "not a socket";

  EXPECT_EQ(listener_pid(live), other);
  EXPECT_EQ(listener_pid(own), ::getpid());
  for (const auto& path : {dead, file, dir.path() / "missing", std::filesystem::path("tcp://1:2"),
                           std::filesystem::path(std::string(200, 'x'))}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(listener_pid(path));
    EXPECT_FALSE(may_signal(other, PidOrigin::kReported, path));
    EXPECT_TRUE(may_signal(other, PidOrigin::kStartedByHalvex, path));
  }
  EXPECT_TRUE(may_signal(other, PidOrigin::kReported, live));
  EXPECT_FALSE(may_signal(::getppid(), PidOrigin::kReported, live));
  EXPECT_FALSE(may_signal(::getpid(), PidOrigin::kReported, own));
  EXPECT_FALSE(may_signal(::getpid(), PidOrigin::kStartedByHalvex, own));
}

}  // namespace
}  // namespace halvex::lifecycle_manager
