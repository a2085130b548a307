// The launch node with real children: stand-in vantles from the build tree that come up on their
// socket or TCP port, and scripts that never bind, which the node must not leave running.

#include "graph/neural_executor/launch_node.hpp"

#include "base/log_targets.hpp"
#include "support/build_paths.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using spdlog::level::info;

// argv[1] of a running process.
std::string launched_mode(pid_t pid) {
  // The kernel lists the arguments one after another, each ended by a NUL byte, so the text is
  // read raw and split by hand.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto first = text.find('\0');
  // A process that has ended, or a pid that cannot be read, leaves the text empty; the empty
  // result then fails the caller's comparison.
  if (first == std::string::npos) return {};
  // For "ferrox", NUL, "server", NUL the first NUL is at 6 and the second at 13, so 13 - 6 - 1 = 6
  // characters are taken. Without a second NUL the count is huge and substr stops at the end of
  // the text.
  return text.substr(first + 1, text.find('\0', first + 1) - first - 1);
}

// Signal 0 delivers nothing and only probes the pid. A child that has exited but was not reaped
// still answers, so true means it has been waited for too.
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

neural_graph::GraphNode launch_config(const char* config) {
  neural_graph::GraphNode node;
  node.id = "l";
  node.node_type = "vantle.launch";
  node.config = bj::parse(config).as_object();
  return node;
}

class LaunchNodeTest : public ::testing::Test {
 protected:
  LaunchNodeTest() {
    auto build = test_support::build_dir();
    // Thrown because a constructor cannot use the ASSERT macros; GoogleTest reports the exception
    // as a failure of the test.
    if (!build) throw std::runtime_error("HALVEX_BUILD_DIR is not set");
    standins = *build / "verovorIre";
    env.unset_secure_channel_settings();
    // Cleared first, so that values inherited from the surrounding shell cannot choose another
    // binary, transport or port than the test expects.
    for (const auto* name : {"NORVANE_DUVIDAV_BIN", "STANDIN_RECORD", "STANDIN_RECORD_DIR",
                             "VANTLE_TCP_PORT", "VANTLE_TRANSPORT"}) {
      env.unset(name);
    }
    env.set("HALVEX_DUVIDAV_BIN_DIR", standins.string());
    env.set("HALVEX_SOCKET_DIR", dir.path().string());
  }
  ~LaunchNodeTest() override {
    // Runs after a failed ASSERT as well, so no child outlives its test; for one already gone the
    // call just fails. Pids must be positive here: kill(0, ...) would signal the test's own
    // process group.
    for (pid_t pid : started) ::kill(pid, SIGKILL);
  }

  // The pid the spawner reported for the latest start.
  pid_t last_started_pid() const {
    const std::string prefix = "   Process started: PID ";
    pid_t pid = 0;
    // The capture gathers the lines of every launch in the test, so the last match wins. Zero
    // means that no start was reported.
    for (const auto& line : spawner_logs.lines()) {
      if (line.message.starts_with(prefix)) pid = std::stoi(line.message.substr(prefix.size()));
    }
    return pid;
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  fs::path standins;
  boost::asio::io_context io;
  test_logs::LogCapture logs{std::string(base::log_targets::kExecutorNodeHandlers)};
  test_logs::LogCapture spawner_logs{std::string(base::log_targets::kExecutorVantleSpawner)};
  // Filled only after a pid has been checked to be above zero, as the destructor kills whatever it
  // holds.
  std::vector<pid_t> started;
};

TEST_F(LaunchNodeTest, StartedVantleServesAndIsReported) {
  struct Case {
    const char* vantle;
    const char* config;
    bool tcp_only;
    const char* mode;
  };
  // The name may come under "vantle_name" or "vantle". A mode that is not text, here 7, gives way
  // to "serve", while the text "server" reaches the child unchanged.
  const Case cases[] = {
      {"lyrion", R"({"vantle_name":"lyrion","mode":7})", false, "serve"},
      {"ferrox", R"({"vantle":"ferrox","mode":"server"})", true, "server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vantle);
    ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
    context.set_tcp_only(c.tcp_only);
    const auto node = launch_config(c.config);

    const auto out = test_support::run(io, execute_vantle_launch_node(node, context));

    ASSERT_TRUE(out) << out.error().full();
    const pid_t pid = last_started_pid();
    ASSERT_GT(pid, 0);
    // Recorded before the remaining checks, so that a failure in one of them still gets the child
    // killed.
    started.push_back(pid);
    bj::object expected;
    expected["binary"] = (standins / c.vantle).string();
    // The socket path is reported even for a TCP-only run, next to the port.
    expected["socket"] = context.socket_path_for(c.vantle).value();
    expected["status"] = "running";
    if (c.tcp_only) {
      // The port is looked up after the run and must exist before it is dereferenced.
      ASSERT_TRUE(context.tcp_port_for(c.vantle));
      expected["tcp_port"] = *context.tcp_port_for(c.vantle);
    } else {
      // Without TCP the key is still there, holding null.
      expected["tcp_port"] = nullptr;
    }
    expected["vantle"] = c.vantle;
    EXPECT_EQ(*out, bj::value(expected));
    EXPECT_TRUE(logs.has(info, "🚀 Launching vantle: " + std::string(c.vantle) + " at " +
                                   context.socket_path_for(c.vantle).value()));
    EXPECT_TRUE(logs.has(info, "✅ Vantle " + std::string(c.vantle) +
                                   " launched successfully (pid: " + std::to_string(pid) + ")"));
    // It runs on after the node.
    EXPECT_FALSE(process_gone(pid));
    EXPECT_EQ(launched_mode(pid), c.mode);
  }
}

TEST_F(LaunchNodeTest, VantleThatNeverServesIsStoppedAndTheWaitsErrorReturned) {
  test_support::TempDir bin;
  struct Case {
    const char* vantle;
    const char* script;
  };
  // With exec the sleep takes over the shell's pid, so the signal sent to the reported process
  // ends the sleep itself.
  const Case cases[] = {
      {"launchsleeper", "#!/bin/sh\nexec sleep 60\n"},
      // Deaf to SIGTERM: only the kill after the grace period ends it.
      {"launchstubborn", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n"},
  };
  for (const Case& c : cases) {
    const fs::path program = bin.path() / c.vantle;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is launched.
    std::ofstream(program) << c.script;
    fs::permissions(program, fs::perms::owner_all);
  }
  env.set("HALVEX_DUVIDAV_BIN_DIR", bin.path().string());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.vantle);
    const ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
    const auto node =
        launch_config((std::string(R"({"vantle_name":")") + c.vantle + "\"}").c_str());

    // Called directly rather than through the node's entry point, to cut the wait to 3 attempts;
    // the same number returns in the error text.
    const auto out = test_support::run(io, launch_vantle(node, context, 3));

    const pid_t pid = last_started_pid();
    ASSERT_GT(pid, 0);
    started.push_back(pid);
    ASSERT_FALSE(out);
    // The wait's own error is the outermost message: stopping the child neither replaces nor wraps
    // it.
    EXPECT_EQ(out.error().message(),
              "Socket did not become available: " + context.socket_path_for(c.vantle).value() +
                  " (timeout after 3 attempts)");
    // Checked right after the return, so the child must have been stopped and reaped before the
    // error came back.
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(logs.count(info, "✅ Vantle "), 0u);
  }
}

// The run remembers the server's own socket under "neural-api": a launch of that name would wait
// on the gate's socket and report a vantle that serves nothing. A name the gate's own names
// reserve fails the node before a socket is assigned, a process started or anything awaited,
// even with an executable of that name at hand and something at the remembered socket.
TEST_F(LaunchNodeTest, ANameTheGatesOwnNamesReserveFailsBeforeAnythingIsStarted) {
  test_support::TempDir bin;
  // The middle name only contains "neural-api", so comparing whole names would not be enough to
  // refuse it.
  const char* const names[] = {"neural-api", "x-neural-api-y", "halvex-neural"};
  for (const char* name : names) {
    const fs::path program = bin.path() / name;
    std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  env.set("HALVEX_DUVIDAV_BIN_DIR", bin.path().string());
  const fs::path own = dir.path() / "own.sock";
  // An ordinary one-byte file is enough to have something at the path.
  std::ofstream(own).put('x');
  // Shared with the context, so that the test can look at the assignments after the launches.
  auto nucleation = std::make_shared<base::Guarded<host::SocketNucleation>>();
  nucleation->write([&](host::SocketNucleation& n) { n.remember("neural-api", "f1", own); });
  ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  context.set_socket_nucleation(nucleation);

  for (const char* name : names) {
    SCOPED_TRACE(name);
    const auto node = launch_config((std::string(R"({"vantle_name":")") + name + "\"}").c_str());

    const auto out = test_support::run(io, launch_vantle(node, context, 3));

    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "Vantle name '" + std::string(name) + "' is reserved for this gate's own Neural API");
  }
  // Checked once after the loop, so the zero counts cover all three names.
  EXPECT_EQ(spawner_logs.count(info, "   Spawning vantle"), 0u);
  EXPECT_EQ(logs.count(info, "🚀 Launching vantle"), 0u);
  EXPECT_EQ(logs.count(info, "✅ Vantle "), 0u);
  const auto assignments =
      nucleation->read([](const host::SocketNucleation& n) { return n.assignments; });
  // The single entry is the one remembered above; a socket assigned to a refused name would have
  // added another.
  EXPECT_EQ(assignments.size(), 1u);
}

TEST_F(LaunchNodeTest, NameMustBeText) {
  const ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  // Missing, not text, and missing beside a valid mode: all three give the same error.
  for (const char* config : {R"({})", R"({"vantle_name":42})", R"({"mode":"serve"})"}) {
    SCOPED_TRACE(config);
    const auto out =
        test_support::run(io, execute_vantle_launch_node(launch_config(config), context));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "vantle.launch requires 'vantle_name' config");
  }
  EXPECT_EQ(spawner_logs.count(info, "   Spawning vantle"), 0u);
}

}  // namespace
}  // namespace halvex::neural_executor
