// Starting a vantle by capability up to and around the spawn: resolution, executable lookup,
// command line and environment, result shapes, and the refusal to start without a spawner. The
// run's operations and the spawner are fakes that record what they are asked.

#include "graph/neural_executor/start_node.hpp"

#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// LogCapture is built with this name, and the log expectations below depend on it. If the logger
// in the code under test is renamed, this has to change with it.
constexpr const char* kLog = "halvex_atomic_deploy::capability_handlers::vantle_start";
// Nothing binds this port: the fake allocator simply hands it out. The expected JSON, arguments,
// variables and log lines spell it out as 41234, so a new value here means editing those literals
// too.
constexpr std::uint16_t kPort = 41234;

// Only the capability and the parameters vary; tests that need a broken or richer node alter the
// returned one. The id stays "start-security" whatever capability is asked for.
neural_graph::GraphNode start_node(std::string capability, boost::json::object params = {}) {
  neural_graph::GraphNode node;
  node.id = "start-security";
  node.vantle = neural_graph::VantleSelector{std::move(capability), std::nullopt};
  node.operation = neural_graph::Operation{"start", std::nullopt, std::move(params), std::nullopt};
  return node;
}

// Runs the start code against a context whose callbacks and spawner append one line each to
// calls_. Comparing that vector checks which operations ran, with what arguments and in what
// order, and an empty vector proves that a start stopped before reaching the run.
class VantleStart : public ::testing::Test {
 protected:
  VantleStart() {
    // Strict discovery inherited from the developer's shell would turn "security" into an unknown
    // capability and fail nearly every test here.
    env_.unset("HALVEX_STRICT_DISCOVERY");
    // A key log path is passed on to the child, so an inherited one would add an entry to the
    // environment map that the Unix socket test compares exactly.
    env_.unset("SSLKEYLOGFILE");
    // This differs from "fam1" and "profile-family", so an expected value shows which source the
    // family was taken from.
    env_.set("FAMILY_ID", "envfamily");
    env_.set("HALVEX_FAMILY_ID", "envfamily");
    // No family seed file can be found: the family comes from FAMILY_ID.
    env_.set("XDG_DATA_HOME", temp_.file("data"));
    env_.unset("USER");
    // The lookup has to find a file of this name, but the script never runs because the spawner is
    // a fake.
    test_env::write_file(bin_dir() / "ferrox", "#!/bin/sh\n");
    ::chmod((bin_dir() / "ferrox").c_str(), 0755);

    // The directory goes in through the run's own environment map, not the process environment, so
    // a test can redirect the lookup by changing this one entry.
    context_.environment["HALVEX_DUVIDAV_BIN_DIR"] = bin_dir().string();
    // The fake gives the same path for every vantle. Like the other coroutine fakes it takes its
    // strings by value, so the coroutine frame owns them whatever the caller does with its own.
    context_.socket_path_for =
        [this](std::string vantle) -> boost::asio::awaitable<base::Result<std::string>> {
      calls_.push_back("socket_path_for " + vantle);
      co_return socket_path();
    };
    context_.allocate_tcp_port = [this] {
      calls_.push_back("allocate_tcp_port");
      return kPort;
    };
    context_.record_tcp_port = [this](std::string vantle,
                                      std::uint16_t port) -> boost::asio::awaitable<void> {
      calls_.push_back("record_tcp_port " + vantle + " " + std::to_string(port));
      co_return;
    };
    // A profile: the socket flag, a variable of its own and a family default the run overrides.
    context_.build_launch_args = [this](std::string vantle, std::string socket, std::string family,
                                        VantleCommand& command) -> boost::asio::awaitable<void> {
      calls_.push_back("build_launch_args " + vantle + " " + family);
      // Arguments are appended, never replaced, so whatever the start code put in the command
      // earlier stays in front. That is how the expected lists come to begin with the mode.
      command.args.push_back("--socket");
      command.args.push_back(socket);
      command.env["PROFILE_VAR"] = "profile";
      command.env["FAMILY_ID"] = "profile-family";
      co_return;
    };
    // The prefix marks each value that went through expansion. Without it a plain value such as
    // "v" would look the same whether or not it had been expanded.
    context_.expand_env_references = [](std::string_view text) {
      return "expanded:" + std::string(text);
    };
    // Answers at once instead of polling, so the unreachable case costs no waiting time, and
    // records the number of attempts so that the test can check it.
    context_.wait_for_tcp_port = [this](std::uint16_t port,
                                        std::uint32_t attempts) -> boost::asio::awaitable<bool> {
      calls_.push_back("wait_for_tcp_port " + std::to_string(port) + " " +
                       std::to_string(attempts));
      co_return tcp_reachable_;
    };
  }

  fs::path bin_dir() const { return temp_.path() / "bin"; }
  std::string socket_path() const { return temp_.file("ferrox-fam.sock"); }

  // Records the command; creates the socket as a started vantle would, unless told otherwise.
  VantleSpawner spawner(base::Result<std::uint32_t> outcome = 4242u, bool create_socket = true) {
    // The outcome and the flag are captured by value because the lambda outlives this function's
    // parameters. It also holds the fixture pointer, so it must not be used after the test ends.
    return [this, outcome, create_socket](const VantleCommand& command,
                                          std::string_view vantle) -> base::Result<std::uint32_t> {
      calls_.push_back("spawn " + std::string(vantle));
      // The command arrives by reference, so a copy is kept for the checks made after the start
      // has finished.
      spawned_ = command;
      // An ordinary empty file is enough, since the wait looks for the path and does not connect.
      // A failed outcome leaves no file behind.
      if (outcome && create_socket) test_env::write_file(socket_path(), "");
      return outcome;
    };
  }

  // Drives the coroutine to its end on io_ and returns its result. The context is used as it
  // stands at the call, so a test must adjust context_ first.
  base::Result<boost::json::value> start(neural_graph::GraphNode node, VantleSpawner spawner) {
    return test_support::run(
        io_, start_vantle_by_capability(std::move(node), context_, std::move(spawner)));
  }

  // Declared first and therefore destroyed last, after the members that hold paths inside this
  // directory.
  test_support::TempDir temp_;
  test_env::EnvScope env_;
  test_logs::LogCapture log_{kLog};
  boost::asio::io_context io_;
  VantleRunContext context_;
  std::vector<std::string> calls_;
  // Empty until the fake spawner runs, which is why tests assert that it has a value before
  // reading it.
  std::optional<VantleCommand> spawned_;
  // The fake reads this at call time through the fixture pointer, so a test can flip it between
  // two starts without replacing the callback.
  bool tcp_reachable_ = true;
};

TEST_F(VantleStart, MalformedNodesFail) {
  neural_graph::GraphNode bare;
  neural_graph::GraphNode by_name = start_node("security");
  by_name.vantle = neural_graph::VantleSelector{std::nullopt, "ferrox"};
  neural_graph::GraphNode no_operation = start_node("security");
  no_operation.operation.reset();

  // These cases yield an error, not a JSON reply with "started" false. The bare node lacks the
  // operation as well, yet it gets the vantle message, so the selector is checked first.
  const std::pair<neural_graph::GraphNode, const char*> cases[] = {
      {bare, "Missing vantle.by_capability"},
      {by_name, "Missing vantle.by_capability"},
      {no_operation, "Missing operation"},
  };
  for (const auto& [node, message] : cases) {
    SCOPED_TRACE(message);
    const auto result = start(node, spawner());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), message);
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(VantleStart, CapabilityWithoutProviderIsReportedNotStarted) {
  struct Case {
    const char* capability;
    bool strict;
  };
  for (const Case& c : {Case{"teleportation", false}, Case{"ui", false}, Case{"security", true}}) {
    SCOPED_TRACE(c.capability);
    // Declared inside the loop body, so each case gets a scope of its own.
    test_env::EnvScope strict;
    if (c.strict) strict.set("HALVEX_STRICT_DISCOVERY", "1");
    const auto result = start(start_node(c.capability), spawner());
    ASSERT_TRUE(result.has_value());
    // Boost.JSON writes keys in insertion order, so comparing the text also fixes the order of the
    // keys, here and in the other serialized replies.
    EXPECT_EQ(boost::json::serialize(*result), std::string(R"({"capability":")") + c.capability +
                                                   R"(","error":"Unknown capability: )" +
                                                   c.capability + R"(","started":false})");
    EXPECT_TRUE(log_.has(warn, std::string("Unknown capability '") + c.capability + "', skipping"));
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(VantleStart, MissingExecutableIsReportedWithTheCapabilityAsWritten) {
  context_.environment["HALVEX_DUVIDAV_BIN_DIR"] = temp_.file("empty");
  const auto result = start(start_node("SECURITY"), spawner());
  ASSERT_TRUE(result.has_value());
  // The upper-case spelling still resolves to ferrox, while the reply repeats it unchanged.
  // "Binary not found" appears twice because the reply puts its own prefix before the lookup's
  // message; the log line carries the lookup's message alone.
  EXPECT_EQ(boost::json::serialize(*result),
            R"({"capability":"SECURITY","error":"Binary not found: Binary not found for: ferrox",)"
            R"("started":false,"vantle":"ferrox"})");
  EXPECT_TRUE(
      log_.has(warn, "   Binary discovery failed for ferrox: Binary not found for: ferrox"));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(VantleStart, WithoutSpawnerOrRunOperationTheNodeFailsBeforeTouchingTheRun) {
  const auto no_spawner = start(start_node("security"), VantleSpawner{});
  ASSERT_FALSE(no_spawner.has_value());
  EXPECT_EQ(no_spawner.error().message(),
            "Cannot start vantle ferrox: the run provides no process spawner");

  // The spawner is a working one this time, so the missing profile callback is the only thing left
  // to cause the failure.
  context_.build_launch_args = nullptr;
  const auto no_profiles = start(start_node("security"), spawner());
  ASSERT_FALSE(no_profiles.has_value());
  EXPECT_EQ(no_profiles.error().message(),
            "Cannot start vantle ferrox: the run provides no launch profiles");
  // Covers both starts: not even socket_path_for was called, so these checks come before the first
  // request to the run.
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(VantleStart, UnixSocketStartBuildsTheCommandAndConfirmsTheSocket) {
  auto node = start_node("security", {{"mode", 7}, {"family_id", "fam1"}});
  node.capabilities = {"crypto.encrypt", "crypto.sign"};
  node.operation->environment = neural_graph::StringMap{{"FAMILY_SEED", "${SEED}"},
                                                        {"PLAIN", "v"},
                                                        {"PROFILE_VAR", "node"},
                                                        {"api_key", "lower"},
                                                        {"SIGNER", "${HALVEX_JWT_SECRET}"}};

  const auto result = start(node, spawner());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(boost::json::serialize(*result),
            R"({"capability":"security","family_id":"fam1","mode":"server","pid":4242,"socket":")" +
                socket_path() +
                R"(","socket_confirmed":true,"started":true,"tcp_port":null,"vantle":"ferrox"})");

  // No port is allocated, recorded or waited for, which matches the null "tcp_port" in the reply.
  EXPECT_EQ(calls_, (std::vector<std::string>{"socket_path_for ferrox",
                                              "build_launch_args ferrox fam1", "spawn ferrox"}));
  ASSERT_TRUE(spawned_.has_value());
  EXPECT_EQ(spawned_->program, bin_dir() / "ferrox");
  // A mode that is not text falls back to "server"; the profile's arguments follow it.
  EXPECT_EQ(spawned_->args, (std::vector<std::string>{"server", "--socket", socket_path()}));
  // The run's family beats the profile; the node's variables, expanded, beat everything.
  EXPECT_EQ(spawned_->env,
            (std::map<std::string, std::string>{{"FAMILY_ID", "fam1"},
                                                {"FAMILY_SEED", "expanded:${SEED}"},
                                                {"PLAIN", "expanded:v"},
                                                {"PROFILE_VAR", "expanded:node"},
                                                {"api_key", "expanded:lower"},
                                                {"SIGNER", "expanded:${HALVEX_JWT_SECRET}"}}));

  EXPECT_TRUE(log_.has(info, "   🔧 Passing 5 environment variables to vantle"));
  // A secret's name in any case, or a value taken from a secret, is masked.
  for (const char* line : {"   Setting env: FAMILY_SEED=***", "   Setting env: api_key=***",
                           "   Setting env: SIGNER=***", "   Setting env: PLAIN=expanded:v"}) {
    EXPECT_TRUE(log_.has(info, line)) << line;
  }
  // Searches the captured log for the values themselves, so a leak through some other message
  // fails too. The last entry is cut short to catch a partly printed reference.
  for (const char* secret : {"expanded:${SEED}", "expanded:lower", "expanded:${HALVEX"}) {
    EXPECT_FALSE(log_.contains(secret)) << secret;
  }
  // The fake spawner has already created the file, so the first check succeeds, and a first check
  // is reported as 100ms.
  EXPECT_TRUE(log_.has(debug, "   Socket available after 100ms"));
  EXPECT_TRUE(log_.has(info, "   ✅ Endpoint available: " + socket_path()));
  EXPECT_TRUE(log_.has(info, "   📝 Registering 2 capabilities..."));
  EXPECT_TRUE(log_.has(info, "      - crypto.sign → ferrox @ " + socket_path()));
}

TEST_F(VantleStart, TcpOnlyStartRecordsThePortBeforeTheProfileAndReportsTheEndpoint) {
  context_.tcp_only = true;
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable);
    // Both passes share one fixture. Without clearing, the second pass would find twelve calls
    // instead of six, and the "available" line of the first pass would still be in the log.
    calls_.clear();
    log_.clear();
    tcp_reachable_ = reachable;
    // "family_id" that is not text is looked up from the environment instead.
    const auto result =
        start(start_node("security", {{"mode", "serve"}, {"family_id", 3}}), spawner());
    ASSERT_TRUE(result.has_value()) << result.error().message();

    const std::string common =
        R"({"capability":"security","family_id":"envfamily","mode":"serve","pid":4242,"socket":")" +
        socket_path() + R"(","socket_confirmed":)";
    // The fake spawner creates the socket file in both passes, yet the unreachable one is
    // unconfirmed: over TCP the port decides. The vantle still counts as started, with a warning
    // in the reply and no "tcp_port".
    EXPECT_EQ(boost::json::serialize(*result),
              reachable ? common + R"(true,"started":true,"tcp_port":41234,"vantle":"ferrox"})"
                        : common + R"(false,"started":true,"vantle":"ferrox",)"
                                   R"("warning":"Socket not detected within 3 seconds"})");
    EXPECT_EQ(calls_, (std::vector<std::string>{"socket_path_for ferrox", "allocate_tcp_port",
                                                "record_tcp_port ferrox 41234",
                                                "build_launch_args ferrox envfamily",
                                                "spawn ferrox", "wait_for_tcp_port 41234 300"}));
    ASSERT_TRUE(spawned_.has_value());
    // The port flag comes before the profile's arguments, so it is already in the command when
    // build_launch_args appends to it.
    EXPECT_EQ(spawned_->args,
              (std::vector<std::string>{"serve", "--port", "41234", "--socket", socket_path()}));
    EXPECT_EQ(spawned_->env.at("VANTLE_TRANSPORT"), "tcp");
    EXPECT_EQ(spawned_->env.at("VANTLE_TCP_PORT"), "41234");
    // Comparing with the flag checks that the line is present in one pass and absent in the other.
    EXPECT_EQ(log_.has(info, "   ✅ Endpoint available: tcp://127.0.0.1:41234"), reachable);
    EXPECT_EQ(log_.has(warn, "   ⚠️  Endpoint not available after timeout: " + socket_path()),
              !reachable);
  }
}

TEST_F(VantleStart, SpawnFailureIsReportedNotStarted) {
  const auto result =
      start(start_node("security"), spawner(base::ErrorChain::because("Permission denied")));
  // A refused spawn is a normal result whose JSON carries the reason, unlike a missing spawner,
  // which fails the node.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(boost::json::serialize(*result),
            R"({"capability":"security","error":"Failed to spawn: Permission denied",)"
            R"("started":false,"vantle":"ferrox"})");
  EXPECT_TRUE(log_.has(spdlog::level::err, "   Failed to spawn process: Permission denied"));
}

TEST_F(VantleStart, EmptyEnvironmentMapAndKeyLogFile) {
  env_.set("SSLKEYLOGFILE", temp_.file("keys.log"));
  auto node = start_node("security");
  // An empty map is not the same as no map: the count is still logged, as zero.
  node.operation->environment = neural_graph::StringMap{};
  const auto result = start(node, spawner());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(log_.has(info, "   🔧 Passing 0 environment variables to vantle"));
  EXPECT_EQ(log_.count(info, "   Setting env:"), 0u);
  ASSERT_TRUE(spawned_.has_value());
  EXPECT_EQ(spawned_->env.at("SSLKEYLOGFILE"), temp_.file("keys.log"));
  // Where session keys are written is never logged.
  EXPECT_FALSE(log_.contains(temp_.file("keys.log")));
}

TEST_F(VantleStart, SocketWaitChecksBeforeItPausesAndGivesUp) {
  // With no file present both attempts run out and the answer is false. The next call is allowed a
  // single attempt and succeeds, so that attempt must look before it sleeps.
  EXPECT_FALSE(test_support::run(io_, wait_for_socket_path(socket_path(), 2)));
  test_env::write_file(socket_path(), "");
  EXPECT_TRUE(test_support::run(io_, wait_for_socket_path(socket_path(), 1)));
  EXPECT_TRUE(log_.has(debug, "   Socket available after 100ms"));
}

}  // namespace
}  // namespace halvex::neural_executor
