// Transitions on request inside a real `halvex neural-api`: apoptosis stops a vantle after its
// dependents, signals only a process that is shown to be the vantle, and kills one that ignores
// the terminate signal.

#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace halvex::test_support::transitions_e2e {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

class LifecycleTransitionsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run_);
    fs::create_directories(dir_.path() / "graphs");
    SpawnOptions options;
    options.capture_stdout = true;
    // The family comes from --family-id, so both family variables are given no value. With
    // FAMILY_ID set the server would enforce the secure channel, and call() performs no handshake.
    options.env = {{"HALVEX_SOCKET_DIR", run_.string()},
                   {"XDG_RUNTIME_DIR", dir_.path().string()},
                   {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                   {"XDG_STATE_HOME", (dir_.path() / "state").string()},
                   {"HOME", dir_.path().string()},
                   {"NO_COLOR", "1"},
                   {"FAMILY_ID", std::nullopt},
                   {"HALVEX_FAMILY_ID", std::nullopt},
                   {"SPDLOG_LEVEL", "info"}};
    server_.emplace(ChildProcess::spawn(
                        {built_executable("halvex").value().string(), "neural-api", "--family-id",
                         "f1", "--graphs-dir", (dir_.path() / "graphs").string()},
                        std::move(options))
                        .value());
    // Both waits must succeed before a test sends its first call. A fatal failure here makes gtest
    // skip the test body.
    ASSERT_TRUE(await_line("🔍 Starting lifecycle monitoring")) << seen_;
    ASSERT_TRUE(wait_for_unix_socket(api_socket(), deadline_in(60s)));
  }

  std::string api_socket() const { return (run_ / "neural-api-f1.sock").string(); }
  std::string vantle_socket(const std::string& name) const {
    return (dir_.path() / (name + ".sock")).string();
  }

  // Opens a new connection for each call and returns the whole response, so callers pick "result"
  // themselves. The connection check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  bj::value call(std::string_view method, const bj::value& params) {
    auto client = LineClient::connect_unix(api_socket());
    EXPECT_TRUE(client);
    return client->call(method, params, 60s).value();
  }
  // The three fixed fields are written last and replace any of the same name in `extra`. A failed
  // ASSERT leaves this helper but not the calling test.
  void register_pid(const std::string& name, pid_t pid, bj::object extra = {}) {
    extra["name"] = name;
    extra["socket_path"] = vantle_socket(name);
    extra["pid"] = pid;
    ASSERT_TRUE(call("lifecycle.register", extra).as_object().contains("result")) << name;
  }

  // Reads the server's output until a line holds `text`; every line read is kept in seen_.
  bool await_line(std::string_view text) {
    // The line may have been consumed while an earlier one was awaited. Without this look back,
    // the read below would wait for output that has already gone by.
    if (seen_.find(text) != std::string::npos) return true;
    return read_stdout_until(*server_, text, seen_, 60s);
  }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. Destruction runs in reverse, which
  // ends server_ before its directory goes.
  fs::path run_ = dir_.path() / "run";
  std::optional<ChildProcess> server_;
  std::string seen_;
};

TEST_F(LifecycleTransitionsE2e, ApoptosisStopsTheDependentFirstThenTheVantle) {
  ChildProcess r = start_standin("ferrox", vantle_socket("r"));
  ChildProcess d = start_standin("lyrion", vantle_socket("d"));
  register_pid("r", r.pid());
  // The depends_on entry is what makes d a dependent of r; r's own registration says nothing of
  // it.
  register_pid(
      "d", d.pid(),
      bj::object{{"deployment_node", bj::object{{"id", "d"}, {"depends_on", bj::array{"r"}}}}});

  // The request and its answer name r alone, though d is stopped as well.
  const bj::value answer =
      call("lifecycle.apoptosis", bj::object{{"name", "r"}, {"reason", "resource_pressure"}});
  EXPECT_EQ(bj::serialize(answer.at("result")),
            R"({"initiated":"r","reason":"resource_pressure","state":"apoptosis"})");
  EXPECT_TRUE(r.wait_for_exit(10s));
  EXPECT_TRUE(d.wait_for_exit(10s));

  // d's stop completes (and d is recorded dead) before r's begins.
  ASSERT_TRUE(await_line("💀 r apoptosis complete")) << seen_;
  const auto d_opened = seen_.find(R"(💀 Initiating apoptosis for d: DependencyDeath("r"))");
  const auto d_dead = seen_.find("💀 d apoptosis complete");
  const auto r_opened = seen_.find("💀 Initiating apoptosis for r: ResourcePressure");
  // The npos checks must come before the comparisons: npos is the largest offset, so a missing
  // r_opened would let d_dead < r_opened hold.
  ASSERT_NE(d_opened, std::string::npos) << seen_;
  ASSERT_NE(d_dead, std::string::npos) << seen_;
  ASSERT_NE(r_opened, std::string::npos) << seen_;
  EXPECT_LT(d_opened, d_dead);
  EXPECT_LT(d_dead, r_opened);
  EXPECT_EQ(seen_.find("Not signalling"), std::string::npos) << seen_;
}

TEST_F(LifecycleTransitionsE2e, OnlyTheProcessShownToBeTheVantleIsSignalled) {
  // A pid with nothing listening at its socket: recorded, answered, never signalled.
  ChildProcess sleeper = ChildProcess::spawn({"/bin/sleep", "300"}).value();
  register_pid("s", sleeper.pid());
  EXPECT_EQ(call("lifecycle.apoptosis", bj::object{{"name", "s"}}).at("result").at("state"),
            "apoptosis");
  EXPECT_TRUE(await_line("⚠️ Not signalling s (PID: " + std::to_string(sleeper.pid()) + ")"))
      << seen_;
  // Checked after the refusal line has been seen, so the decision about the signal has already
  // been made.
  EXPECT_TRUE(sleeper.running());

  // The listener itself, ignoring the terminate signal: killed after the grace.
  ChildProcess x = start_standin("ferrox", vantle_socket("x"), std::nullopt, {"--ignore-sigterm"});
  register_pid("x", x.pid());
  EXPECT_EQ(call("lifecycle.apoptosis", bj::object{{"name", "x"}}).at("result").at("initiated"),
            "x");
  EXPECT_TRUE(await_line("⚠️ x didn't terminate gracefully, sending SIGKILL")) << seen_;
  const auto ended = x.wait_for_exit(10s);
  ASSERT_TRUE(ended);
  // The signal that ended the process tells a kill from an exit of its own.
  EXPECT_EQ(ended->signal, SIGKILL);
}

TEST_F(LifecycleTransitionsE2e, ShutdownAllStopsEveryVantleAndTheServerStaysUp) {
  ChildProcess r = start_standin("ferrox", vantle_socket("r"));
  register_pid("r", r.pid());
  EXPECT_EQ(bj::serialize(call("lifecycle.shutdown_all", nullptr).at("result")),
            R"({"message":"All vantles have been shut down","shutdown":"complete"})");
  EXPECT_TRUE(r.wait_for_exit(10s));
  EXPECT_TRUE(await_line("🛑 Monitoring loop shutting down")) << seen_;
  // Asked after the monitoring loop has ended, so an answer shows that the server still serves
  // requests.
  EXPECT_EQ(bj::serialize(call("lifecycle.resurrect", bj::object{{"name", "zz"}}).at("result")),
            R"({"error":"Vantle not found: zz"})");
}

}  // namespace
}  // namespace halvex::test_support::transitions_e2e
