/*
 * Drives a LifecycleManager's health checks against Unix sockets in a temporary directory and
 * reads the outcome from the vantle records and the captured log lines. Most tests register a
 * vantle, put its record into the wanted state and run single checks on the fixture's io_context;
 * the last two run the monitoring loop there instead. An incubating vantle is judged by its socket
 * file and an active one by an RPC ping. Both add to the same failure count, which degrades the
 * vantle when it reaches three. Work that a check leaves behind, such as a resurrection, proceeds
 * only when a test runs the io_context again.
 */
#include "base/log_targets.hpp"
#include "graph/lifecycle_manager/health_checker.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvex::lifecycle_manager {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

// Expected both as the message of a failed ping and as the reason stored in Degraded. The probe's
// own warning puts the socket path in the middle of this text, so that test spells it out
// separately.
const std::string kBothPingsFailed =
    "RPC ping failed: Health ping failed (both plain JSON-RPC and ZRQN)";

// A stand-in vantle script whose "health" answers with an error, plainly and securely alike.
boost::json::value failing_health_script() {
  return boost::json::parse(
      R"({"methods": {"health": {"error": {"code": -32000, "message": "not well"}}}})");
}

// In these cases socket_valid agrees with healthy, so one argument sets both. Fields not set here
// keep their defaults, since a look at the file makes no call.
HealthCheckResult socket_look(bool healthy, bool exists, std::string message) {
  HealthCheckResult result;
  result.healthy = healthy;
  result.socket_exists = exists;
  result.socket_valid = healthy;
  result.message = std::move(message);
  return result;
}

class HealthMonitoringTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so dir_ already exists here, and manager_ has been
  // made before the variable is set.
  HealthMonitoringTest() { env_.set("HALVEX_SOCKET_DIR", dir_.path().string()); }

  std::filesystem::path socket(const std::string& name) const {
    return dir_.path() / (name + ".sock");
  }
  // Changes the stored record in place, which lets a test start from a state or failure count
  // without running the checks that lead there.
  void edit(const std::string& name, const std::function<void(ManagedVantle&)>& change) {
    manager_.vantles()->write(
        [&](LifecycleManager::VantleMap& vantles) { change(vantles.at(name)); });
  }
  // Gives both timestamps the same value, so a later check shows itself by moving
  // last_health_check while since stays.
  void make_active(const std::string& name, base::UtcTime since) {
    edit(name, [&](ManagedVantle& record) { record.state = LifecycleState::Active{since, since}; });
  }
  // Runs the check's coroutine on io_ and returns its result. A failed probe is still a successful
  // check: the failure shows in the record, while an error here means, for instance, an unknown
  // name.
  base::Result<void> check(const std::string& name) {
    return test_support::run(io_, manager_.check_vantle_health(name));
  }
  // Returns a snapshot that later checks do not change, so tests fetch a new one after each check.
  ManagedVantle record(const std::string& name) const { return manager_.get_vantle(name).value(); }
  // Runs what the checks left ready on the runtime (a resurrection task they started), without
  // waiting for any timer.
  void run_ready() {
    // An io_context that ran out of work stays stopped, and poll() would then return at once
    // without running anything. restart() clears that state.
    io_.restart();
    io_.poll();
  }

  // Members are destroyed in reverse order, so the directory holding the sockets outlives the
  // manager, io_ and the log captures.
  test_env::EnvScope env_;
  test_env::TempDir dir_;
  // One capture per log target tells the stages apart: an empty probes_ shows that no ping was
  // logged, an empty resurrection_ that no resurrection was started.
  test_logs::LogCapture monitoring_{std::string(base::log_targets::kLifecycleManagerMonitoring)};
  test_logs::LogCapture probes_{std::string(base::log_targets::kHealthCheck)};
  test_logs::LogCapture resurrection_{
      std::string(base::log_targets::kLifecycleManagerResurrection)};
  boost::asio::io_context io_;
  LifecycleManager manager_ = LifecycleManager::make("f1");
};

// Covers each kind of thing that can sit at a socket path, and an empty path entry.
TEST_F(HealthMonitoringTest, SocketLookJudgesOnlyTheFileAtThePath) {
  auto listener = test_support::listen_unix(io_, socket("listening").string());
  ASSERT_TRUE(listener);
  test_support::make_dead_socket(socket("dead"));
  std::ofstream(dir_.path() / "file") << "not a socket";
  std::filesystem::create_directory(dir_.path() / "directory");
  std::filesystem::create_symlink(socket("listening"), dir_.path() / "link");
  std::filesystem::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");

  // Links are followed, so the target decides. The link to the listening socket passes, while the
  // dangling one counts as not found although the link itself exists.
  const struct {
    std::string path;
    HealthCheckResult expected;
  } cases[] = {
      {socket("listening").string(), socket_look(true, true, "Socket operational")},
      // Nothing is connected to: a socket nobody listens on passes the look.
      {socket("dead").string(), socket_look(true, true, "Socket operational")},
      {(dir_.path() / "link").string(), socket_look(true, true, "Socket operational")},
      {(dir_.path() / "file").string(),
       socket_look(false, true, "Path exists but is not a socket")},
      {(dir_.path() / "directory").string(),
       socket_look(false, true, "Path exists but is not a socket")},
      {(dir_.path() / "dangling").string(),
       socket_look(false, false, "Socket not found: " + (dir_.path() / "dangling").string())},
      {socket("missing").string(),
       socket_look(false, false, "Socket not found: " + socket("missing").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The look is synchronous and needs no run of io_. A bad path is reported inside the result,
    // not as an error, hence the ASSERT_TRUE even for the unhealthy cases.
    const auto result = manager_.health_checker().check_socket(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected);
  }
}

// Checks a direct ping, without any record or failure count. The plain JSON-RPC call goes first
// and ZRQN is tried only after it fails.
TEST_F(HealthMonitoringTest, PingCallsTheHealthMethodAndTakesItsMessage) {
  const struct {
    std::string vantle;  // empty: a socket nobody listens on
    std::optional<boost::json::value> script;
    std::string method;
    bool healthy;
    // On success this is the reply's "message" if that is a string: "all good" is taken over,
    // while the number 7 leaves it empty and the ping still healthy. On failure it is the combined
    // error text.
    std::optional<std::string> message;
  } cases[] = {
      {"ferrox", std::nullopt, "health", true, std::nullopt},
      {"lyrion",
       boost::json::parse(R"({"methods": {"health": {"result": {"message": "all good"}}}})"),
       "health", true, "all good"},
      {"corlath", boost::json::parse(R"({"methods": {"health": {"result": {"message": 7}}}})"),
       "health", true, std::nullopt},
      {"vimble", std::nullopt, "health.liveness", true, std::nullopt},
      {"grubwick", failing_health_script(), "health", false, kBothPingsFailed},
      {"", std::nullopt, "health", false, kBothPingsFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vantle + " " + c.method);
    // The capture spans all cases, so it is emptied to make the counts below belong to this case
    // alone.
    probes_.clear();
    std::optional<ChildProcess> standin;
    std::filesystem::path path = socket(c.vantle.empty() ? "dead" : c.vantle);
    if (c.vantle.empty()) {
      test_support::make_dead_socket(path);
    } else {
      standin.emplace(test_support::start_standin(c.vantle, path.string(), c.script));
    }

    const HealthCheckResult result =
        test_support::run(io_, manager_.health_checker().ping_vantle(path, c.method));

    EXPECT_EQ(result.healthy, c.healthy);
    EXPECT_EQ(result.rpc_responsive, c.healthy);
    EXPECT_EQ(result.message, c.message);
    // Latency is recorded for failed pings as well.
    EXPECT_TRUE(result.latency_ms);
    // These two stay true even when the ping fails, the dead socket included, so they do not tell
    // whether anyone answered.
    EXPECT_TRUE(result.socket_exists);
    EXPECT_TRUE(result.socket_valid);
    const std::string where = path.string();
    // The expected text stops at the opening parenthesis because the measured latency follows it.
    EXPECT_EQ(probes_.count(spdlog::level::debug, "💚 RPC ping succeeded: " + where + " ("),
              c.healthy ? 1u : 0u);
    EXPECT_EQ(probes_.count(spdlog::level::debug,
                            "Plain JSON-RPC ping failed on " + where + ", trying ZRQN: "),
              c.healthy ? 0u : 1u);
    EXPECT_EQ(probes_.count(spdlog::level::warn,
                            "🔴 RPC ping failed: " + where +
                                " - Health ping failed (both plain JSON-RPC and ZRQN) ("),
              c.healthy ? 0u : 1u);
  }
}

// Follows one vantle through both kinds of check: the first promotes it by its socket file alone,
// the second pings it because it is now active.
TEST_F(HealthMonitoringTest, IncubatingVantleTurnsActiveOnItsSocketAndStaysActiveWhilePinged) {
  ChildProcess ferrox = test_support::start_standin("ferrox", socket("ferrox").string());
  manager_.register_vantle("ferrox", socket("ferrox"), std::nullopt, std::nullopt);

  ASSERT_TRUE(check("ferrox"));

  // get_if returns a pointer into this record, so the copy needs a name; a pointer into a
  // temporary would dangle after the statement.
  const ManagedVantle promoted = record("ferrox");
  const auto* active = promoted.state.get_if<LifecycleState::Active>();
  ASSERT_NE(active, nullptr);
  // Promotion stamps both fields with the same instant.
  EXPECT_EQ(active->since, active->last_health_check);
  EXPECT_EQ(monitoring_.count(spdlog::level::info, "✅ ferrox transitioned to ACTIVE"), 1u);
  EXPECT_EQ(monitoring_.count(spdlog::level::debug, "💚 ferrox healthy ("), 1u);
  // An incubating vantle is only looked at, never called.
  EXPECT_TRUE(probes_.lines().empty());

  // Earlier failures stay counted through a healthy check.
  const base::UtcTime since = base::now_utc() - 1h;
  // An hour in the past leaves a clear gap, so the test can see that the ping renews
  // last_health_check and keeps since.
  make_active("ferrox", since);
  edit("ferrox", [](ManagedVantle& vantle) { vantle.metrics.health_failures = 2; });
  monitoring_.clear();

  ASSERT_TRUE(check("ferrox"));

  const ManagedVantle pinged = record("ferrox");
  active = pinged.state.get_if<LifecycleState::Active>();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->since, since);
  EXPECT_GT(active->last_health_check, since);
  EXPECT_EQ(pinged.metrics.health_failures, 2u);
  EXPECT_EQ(probes_.count(spdlog::level::debug, "💚 RPC ping succeeded: "), 1u);
  EXPECT_EQ(monitoring_.count(spdlog::level::info, "✅"), 0u);
  EXPECT_EQ(monitoring_.count(spdlog::level::debug, "💚 ferrox healthy ("), 1u);
}

TEST_F(HealthMonitoringTest, ActiveVantleThatFailsItsPingDegradesAtTheThresholdAndIsResurrected) {
  // The socket is real and would pass a look at the file; only the scripted health error makes
  // this vantle fail.
  ChildProcess grubwick =
      test_support::start_standin("grubwick", socket("grubwick").string(), failing_health_script());
  // The launch binary makes the vantle restartable, which is what leads to a resurrection instead
  // of a quiet degradation.
  manager_.register_launched_vantle("grubwick", socket("grubwick"), std::nullopt, "/bin/false",
                                    "grubwick");
  // Skips incubation, where a check would look only at the socket and promote the vantle without
  // calling it.
  make_active("grubwick", base::now_utc());

  // Failures one and two are only counted. The third, below, reaches the threshold.
  for (std::uint32_t failures = 1; failures <= 2; ++failures) {
    ASSERT_TRUE(check("grubwick"));
    const ManagedVantle failing = record("grubwick");
    EXPECT_TRUE(failing.state.is<LifecycleState::Active>());
    EXPECT_EQ(failing.metrics.health_failures, failures);
  }
  EXPECT_EQ(monitoring_.count(spdlog::level::warn, "🔴"), 0u);

  ASSERT_TRUE(check("grubwick"));

  const ManagedVantle degraded = record("grubwick");
  const auto* state = degraded.state.get_if<LifecycleState::Degraded>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->reason, kBothPingsFailed);
  EXPECT_EQ(degraded.metrics.health_failures, 3u);
  EXPECT_TRUE(monitoring_.has(spdlog::level::warn, "🔴 grubwick DEGRADED after 3 failures: Some(\"" +
                                                       kBothPingsFailed + "\")"));
  // The check handed the vantle to a resurrection task of its own.
  run_ready();
  EXPECT_FALSE(resurrection_.lines().empty());

  // A degraded vantle waits for resurrection and is not checked again.
  monitoring_.clear();
  // Skipping a vantle because of its state counts as success, so the unchanged count and the empty
  // log are what prove that nothing was probed.
  ASSERT_TRUE(check("grubwick"));
  EXPECT_EQ(record("grubwick").metrics.health_failures, 3u);
  EXPECT_TRUE(monitoring_.lines().empty());
}

// No socket is created for these names, so each look fails. The cases differ in what a
// resurrection could work with: a pid, a binary or a graph node, or none of them.
TEST_F(HealthMonitoringTest, IncubatingVantleWithoutItsSocketDegradesOnTheThirdCheck) {
  // Supplies the pid of a live process that has nothing to do with the vantle. The lambda throws
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  ChildProcess unrelated = [] {
    auto child = ChildProcess::spawn({"/bin/sleep", "100"});
    if (!child) throw std::runtime_error("cannot start the test child");
    return std::move(*child);
  }();
  neural_graph::GraphNode node;
  node.id = "lyrion";
  const struct {
    std::string name;
    std::function<void(LifecycleManager&, const std::filesystem::path&)> register_it;
    // Chooses the expected ending: true means a warning and a resurrection task, false only a
    // debug line and no resurrection.
    bool restartable;
  } cases[] = {
      {"virtual",
       [](LifecycleManager& m, const auto& path) {
         m.register_vantle("virtual", path, std::nullopt, std::nullopt);
       },
       false},
      {"with-pid",
       [&](LifecycleManager& m, const auto& path) {
         m.register_vantle("with-pid", path, static_cast<std::uint32_t>(unrelated.pid()),
                           std::nullopt);
       },
       true},
      {"with-binary",
       [](LifecycleManager& m, const auto& path) {
         m.register_launched_vantle("with-binary", path, std::nullopt, "/bin/false", "node-1");
       },
       true},
      {"with-node",
       [&](LifecycleManager& m, const auto& path) {
         m.register_vantle("with-node", path, std::nullopt, node);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Manager and captures are shared by the cases, so leftover lines from the previous vantle
    // would satisfy or break the checks below.
    monitoring_.clear();
    resurrection_.clear();
    const std::filesystem::path path = socket(c.name);
    c.register_it(manager_, path);

    for (std::uint32_t failures = 1; failures <= 2; ++failures) {
      ASSERT_TRUE(check(c.name));
      EXPECT_TRUE(record(c.name).state.is<LifecycleState::Incubating>());
      EXPECT_EQ(record(c.name).metrics.health_failures, failures);
    }
    ASSERT_TRUE(check(c.name));
    run_ready();

    // Read after run_ready(), so it also shows that the part of a resurrection that runs without
    // waiting leaves the vantle Degraded.
    const ManagedVantle degraded = record(c.name);
    const auto* state = degraded.state.get_if<LifecycleState::Degraded>();
    ASSERT_NE(state, nullptr);
    const std::string reason = "Socket not found: " + path.string();
    EXPECT_EQ(state->reason, reason);
    EXPECT_EQ(monitoring_.has(spdlog::level::debug,
                              "⚠️ " + c.name +
                                  " DEGRADED (3 failures) — virtual/external, no resurrection"),
              !c.restartable);
    EXPECT_EQ(
        monitoring_.has(spdlog::level::warn,
                        "🔴 " + c.name + " DEGRADED after 3 failures: Some(\"" + reason + "\")"),
        c.restartable);
    EXPECT_EQ(resurrection_.lines().empty(), !c.restartable);
  }
}

// resurrection_count is 2 in each case, so only the age of the last resurrection decides. After 90
// seconds the 2 is carried into Degraded; after 150 seconds, or with no resurrection at all, the
// attempts start from 0.
TEST_F(HealthMonitoringTest, DegradedRemembersTheAttemptsOfARecentResurrection) {
  const struct {
    const char* name;
    std::optional<std::chrono::seconds> last_resurrection_ago;
    std::uint32_t attempts;
  } cases[] = {
      {"never", std::nullopt, 0},
      {"recent", 90s, 2},
      {"long-ago", 150s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.register_vantle(c.name, socket(c.name), std::nullopt, std::nullopt);
    edit(c.name, [&](ManagedVantle& vantle) {
      vantle.metrics.health_failures = 2;
      vantle.metrics.resurrection_count = 2;
      if (c.last_resurrection_ago)
        vantle.last_resurrection = base::now_utc() - *c.last_resurrection_ago;
    });
    make_active(c.name, base::now_utc());

    // Two failures counted long ago are enough: one more degrades.
    ASSERT_TRUE(check(c.name));

    const ManagedVantle degraded = record(c.name);
    const auto* state = degraded.state.get_if<LifecycleState::Degraded>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->resurrection_attempts, c.attempts);
  }
}

// Puts one record into each of the other states in turn and expects a check to leave it alone.
TEST_F(HealthMonitoringTest, ChecksOnlyIncubatingAndActiveVantles) {
  const LifecycleState states[] = {
      LifecycleState::Germinating{},
      LifecycleState::Degraded{base::now_utc(), "earlier", 1},
      LifecycleState::Apoptosis{ApoptosisReason::user_request(), base::now_utc()},
      LifecycleState::Dead{base::now_utc(), "UserRequest"},
  };
  manager_.register_vantle("lyrion", socket("lyrion"), std::nullopt, std::nullopt);
  for (const LifecycleState& state : states) {
    SCOPED_TRACE(state.json_name());
    edit("lyrion", [&](ManagedVantle& vantle) {
      vantle.state = state;
      // Chosen so that a probe would show: there is no socket, so one more failure would make the
      // count 3, and a ping would be expected to replace the latency of 42.
      vantle.metrics.health_failures = 2;
      vantle.metrics.last_health_latency_ms = 42;
    });

    ASSERT_TRUE(check("lyrion"));

    const ManagedVantle lyrion = record("lyrion");
    EXPECT_EQ(lyrion.state, state);
    EXPECT_EQ(lyrion.metrics.health_failures, 2u);
    EXPECT_EQ(lyrion.metrics.last_health_latency_ms, 42u);
  }
  EXPECT_TRUE(monitoring_.lines().empty());

  // Unlike a skipped state, an unregistered name is an error.
  const auto unknown = check("ghost");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Vantle not found: ghost");
}

// The record can change while a check waits for its ping. The result is then dropped unless the
// record is still the same registration in the same state.
TEST_F(HealthMonitoringTest, ProbeResultAppliesOnlyToTheRegistrationAndStateItProbed) {
  const struct {
    const char* name;
    // Done to the record while its ping waits for an answer; none leaves it as probed.
    std::function<void(LifecycleManager&)> meanwhile;
    bool counted;
  } cases[] = {
      {"unchanged", nullptr, true},
      {"re-registered",
       [](LifecycleManager& m) {
         // Name and socket path stay the same, so neither can reveal that this is a new
         // registration.
         m.register_vantle("ferrox", m.get_vantle("ferrox")->socket_path, std::nullopt,
                           std::nullopt);
         // Active again, so that only the new registration tells it from the probed record.
         m.vantles()->write([](LifecycleManager::VantleMap& vantles) {
           auto& record = vantles.at("ferrox");
           // Same timestamps and failure count as the test gives the probed record below. A stale
           // result applied by mistake would therefore degrade this one.
           record.state = LifecycleState::Active{base::UtcTime{}, base::UtcTime{}};
           record.metrics.health_failures = 2;
         });
       },
       false},
      {"stopped",
       [](LifecycleManager& m) {
         m.vantles()->write([](LifecycleManager::VantleMap& vantles) {
           vantles.at("ferrox").state =
               LifecycleState::Apoptosis{ApoptosisReason::user_request(), base::now_utc()};
         });
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = socket(std::string("ferrox-") + c.name);
    // A vantle that hangs up on every call, after the test's change on the first one.
    auto server = test_support::StreamServer::unix_path(
        io_, path.string(),
        [&](core::ipc::IpcStream&, std::size_t connection) -> boost::asio::awaitable<void> {
          // Runs on io_ while the check is suspended in its ping. A check can connect again for
          // the ZRQN attempt, so the change is limited to the first connection; the empty function
          // of the "unchanged" case tests false.
          if (connection == 0 && c.meanwhile) c.meanwhile(manager_);
          co_return;
        });
    manager_.register_vantle("ferrox", path, std::nullopt, std::nullopt);
    make_active("ferrox", base::UtcTime{});
    // One failure short of the threshold, so whether the result was applied shows in the state as
    // well as in the count.
    edit("ferrox", [](ManagedVantle& vantle) { vantle.metrics.health_failures = 2; });
    const ManagedVantle before_check = record("ferrox");

    ASSERT_TRUE(check("ferrox"));

    // Without a connection the change would not have run and the case would prove nothing.
    ASSERT_GE(server->accepted(), 1u);
    const ManagedVantle after = record("ferrox");
    if (c.counted) {
      EXPECT_TRUE(after.state.is<LifecycleState::Degraded>());
      EXPECT_EQ(after.metrics.health_failures, 3u);
    } else {
      EXPECT_FALSE(after.state.is<LifecycleState::Degraded>());
      EXPECT_EQ(after.metrics.health_failures, 2u);
      // A dropped result leaves no trace in the metrics, its latency included.
      EXPECT_EQ(after.metrics.last_health_latency_ms, 0u);
      // Stopping keeps the registration and registering again replaces it, so the two must be
      // equal in the "stopped" case only.
      EXPECT_EQ(after.registration == before_check.registration,
                std::string_view(c.name) == "stopped");
    }
  }
}

TEST_F(HealthMonitoringTest, LoopEndsAtTheFirstTickThatFindsTheShutdownFlag) {
  // With a listening socket a single cycle would promote ferrox to Active. That it is still
  // Incubating at the end shows that no cycle ran.
  auto listener = test_support::listen_unix(io_, socket("ferrox").string());
  ASSERT_TRUE(listener);
  manager_.register_vantle("ferrox", socket("ferrox"), std::nullopt, std::nullopt);
  // Raised before the loop starts, so the loop meets the flag on its first tick.
  manager_.shutdown()->write([](bool& down) { down = true; });

  boost::asio::co_spawn(io_, manager_.start_monitoring(), boost::asio::detached);
  // Bounded only so that a loop that never ends fails the test instead of hanging it.
  io_.run_for(60s);

  // run_for returns at its limit without stopping the context, so stopped() is true only if the
  // work ran out, meaning that the loop ended by itself.
  EXPECT_TRUE(io_.stopped());
  EXPECT_TRUE(
      monitoring_.has(spdlog::level::info, "🔍 Starting lifecycle monitoring (interval: 10s)"));
  EXPECT_EQ(monitoring_.count(spdlog::level::info, "🛑 Monitoring loop shutting down"), 1u);
  // No cycle ran.
  EXPECT_TRUE(record("ferrox").state.is<LifecycleState::Incubating>());
}

TEST_F(HealthMonitoringTest, LoopChecksEveryVantleEachCycleUntilShutdown) {
  ChildProcess ferrox = test_support::start_standin("ferrox", socket("ferrox").string());
  manager_.register_vantle("ferrox", socket("ferrox"), std::nullopt, std::nullopt);
  // Has no socket, so it needs three cycles to degrade. With no pid or node it is not resurrected
  // and stays Degraded.
  manager_.register_vantle("ghost", socket("ghost"), std::nullopt, std::nullopt);
  // Set before the loop starts, as its opening log line already reports the interval.
  manager_.set_monitoring_interval(10ms);

  // Raises the flag once the cycles have made ferrox active and ghost degraded.
  auto stop_when_settled = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // A bound of at least 6000 x 5 ms = 30 s, well under the 120 s given to run_for. If the
    // vantles never settle, the flag is still raised and the state checks below report what is
    // wrong.
    for (int i = 0; i < 6000; ++i) {
      if (record("ferrox").state.is<LifecycleState::Active>() &&
          record("ghost").state.is<LifecycleState::Degraded>()) {
        break;
      }
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    manager_.shutdown()->write([](bool& down) { down = true; });
  };
  boost::asio::co_spawn(io_, manager_.start_monitoring(), boost::asio::detached);
  // The coroutine uses the lambda's captures after each suspension, so the lambda must be a named
  // local that outlives the run; a temporary would be gone by then.
  boost::asio::co_spawn(io_, stop_when_settled(), boost::asio::detached);
  io_.run_for(120s);

  EXPECT_TRUE(io_.stopped());
  EXPECT_TRUE(
      monitoring_.has(spdlog::level::info, "🔍 Starting lifecycle monitoring (interval: 10ms)"));
  EXPECT_EQ(monitoring_.count(spdlog::level::info, "🛑 Monitoring loop shutting down"), 1u);
  EXPECT_TRUE(record("ferrox").state.is<LifecycleState::Active>());
  // The first cycle promotes ferrox by its socket and later ones ping it; none of them may count a
  // failure, even while ghost keeps failing beside it.
  EXPECT_EQ(record("ferrox").metrics.health_failures, 0u);
  const ManagedVantle ghost_record = record("ghost");
  const auto* ghost = ghost_record.state.get_if<LifecycleState::Degraded>();
  ASSERT_NE(ghost, nullptr);
  EXPECT_EQ(ghost->reason, "Socket not found: " + socket("ghost").string());
}

}  // namespace
}  // namespace halvex::lifecycle_manager
