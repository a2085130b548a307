// The vantle spawner: the two expansions, binary discovery over real directories, and starts of
// real stand-in vantles whose command line and environment are read back from /proc.

#include "graph/neural_executor/spawner.hpp"

#include "base/log_targets.hpp"
#include "graph/neural_executor/output_forwarding.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace spawner_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::info;

// The NUL-separated entries of /proc/<pid>/<file> (cmdline, environ).
std::vector<std::string> proc_entries(pid_t pid, const std::string& file) {
  // A process that is gone or cannot be read gives an empty list, so callers check the size before
  // they index into it.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  // The file is read to its end instead of by size, because files under /proc report a size of
  // zero.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Every entry ends with a NUL, so text after the last one is dropped. Two NULs in a row give an
  // empty entry, which keeps empty arguments in their place.
  for (std::size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', start)) {
    out.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::map<std::string, std::string> proc_environ(pid_t pid) {
  std::map<std::string, std::string> out;
  for (const auto& entry : proc_entries(pid, "environ")) {
    // The split is at the first "=", so "A=b=c" gives A the value "b=c". An entry without one is
    // skipped, and if a name occurs twice the first value is kept.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

// The stream is a temporary that closes at the end of its statement. This matters for scripts that
// are started afterwards, since Linux refuses to execute a file that is still open for writing.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// The owner's read permission is part of this set and is needed too: the interpreter of a script
// has to open the file to run it.
constexpr fs::perms kExecutable = fs::perms::owner_all;
constexpr fs::perms kPlain = fs::perms::owner_read | fs::perms::owner_write;

// Changes the working directory for one test and goes back when it ends.
class WorkingDirectory {
 public:
  // The old directory is saved in the initialiser, before the body changes it.
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  // A copy would go back to the saved directory a second time, at the end of its own life, so
  // copying is ruled out.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Variables are applied one after another, and for each the braced form goes first. With FAMILY_ID
// as f1, "${FAMILY_ID}/$FAMILY_ID" becomes "f1/$FAMILY_ID" and then "f1/f1". Placeholders without
// a matching variable stay as they are, unlike references to the process environment, which become
// empty.
TEST(SpawnerExpansionTest, TemplateVarsReplaceBracedThenBareFormsInMapOrder) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"${FAMILY_ID}/$FAMILY_ID", {{"FAMILY_ID", "f1"}}, "f1/f1"},
      {"${OTHER} $OTHER", {{"FAMILY_ID", "f1"}}, "${OTHER} $OTHER"},
      // The bare form also matches the start of a longer word.
      {"$FAMILY_IDX", {{"FAMILY_ID", "f1"}}, "f1X"},
      {"cost: 5$", {{"FAMILY_ID", "f1"}}, "cost: 5$"},
      // An empty name turns every "$" into its value.
      {"a$b$", {{"", "#"}}, "a#b#"},
      // A later variable acts on what an earlier one put in ("A" < "B" in map order).
      {"${A}", {{"A", "${B}"}, {"B", "deep"}}, "deep"},
      // A value holding its own placeholder is not expanded again.
      {"$X$X", {{"X", "$X"}}, "$X$X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_template_vars(c.text, c.vars), c.expected) << c.text;
  }
}

// Expansion goes on over text that a value has put in, which is why it needs a limit. The limit
// counts substitutions and not the depth of nesting.
TEST(SpawnerExpansionTest, EnvReferencesTakeHalvexEnvironmentAndStopAtTheCap) {
  test_env::EnvScope env;
  env.set("SPAWNER_T_HOME", "/home/t");
  env.set("SPAWNER_T_INDIRECT", "${SPAWNER_T_HOME}/x");
  // Each substitution turns the reference into itself followed by one "+": after two the text is
  // the reference and "++".
  env.set("SPAWNER_T_SELF", "${SPAWNER_T_SELF}+");
  env.unset("SPAWNER_T_UNSET");
  // After the last permitted substitution the reference is still there, followed by one "+" for
  // each substitution made, so the expected text is built from the limit itself.
  const std::string capped = "${SPAWNER_T_SELF}" + std::string(kMaxEnvSubstitutions, '+');
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"${SPAWNER_T_HOME}/bin", "/home/t/bin"},
      {"[${SPAWNER_T_UNSET}]", "[]"},
      {"a${}b", "ab"},
      // A reference that a value brings in is expanded too.
      {"${SPAWNER_T_INDIRECT}", "/home/t/x"},
      // An opener without a closing brace ends the expansion; what is before it is done.
      {"${SPAWNER_T_HOME} ${SPAWNER_T_HOME", "/home/t ${SPAWNER_T_HOME"},
      {"$SPAWNER_T_HOME {x}", "$SPAWNER_T_HOME {x}"},
      // A value that names itself would expand for ever: it stops after the cap.
      {"${SPAWNER_T_SELF}", capped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_env_references(c.text), c.expected) << c.text;
  }
}

// The first directory is named through the environment and is searched before those on PATH. The
// other override is removed, so a value set on the machine cannot take its place.
class SpawnerDiscoveryTest : public ::testing::Test {
 protected:
  SpawnerDiscoveryTest() {
    env_.unset("NORVANE_DUVIDAV_BIN");
    env_.set("HALVEX_DUVIDAV_BIN_DIR", first_.path().string());
  }

  test_env::EnvScope env_;
  test_env::TempDir first_;
  test_env::TempDir second_;
  test_logs::LogCapture log_{std::string(base::log_targets::kExecutorVantleSpawner)};
};

TEST_F(SpawnerDiscoveryTest, FirstCandidateOfFirstDirectoryWins) {
  const std::string name = "spawnertestvantle";
  // Within one directory the musl build in its own subdirectory comes before a plain file of the
  // same name. Both exist here, so the result shows their order.
  const fs::path musl = first_.path() / (name + "_x86_64_linux_musl") / name;
  write_file(musl, "#!/bin/sh\n", kExecutable);
  write_file(first_.path() / name, "#!/bin/sh\n", kExecutable);
  // A later directory on PATH never wins over the first.
  write_file(second_.path() / name, "#!/bin/sh\n", kExecutable);
  // The old PATH is read before it is replaced, and a missing one is taken as empty because
  // building a string from a null pointer is undefined.
  env_.set("PATH", second_.path().string() + ":" + (getenv("PATH") ? getenv("PATH") : ""));

  const auto found = discover_vantle_binary(name);

  ASSERT_TRUE(found) << found.error().full();
  EXPECT_EQ(*found, musl);
  // The attempt is logged at debug level and the hit at info, so a default log at info shows just
  // the path that was taken.
  EXPECT_TRUE(log_.has(debug, "   Trying binary path: " + musl.string()));
  EXPECT_TRUE(log_.has(info, "   ✅ Found binary: " + musl.string()));
}

TEST_F(SpawnerDiscoveryTest, MissingBinaryNamesTheDirectoriesSearched) {
  const std::string name = "spawnertestvantle";
  // Neither a directory named like the vantle nor a file without an execute bit counts.
  fs::create_directories(first_.path() / "vantles" / name);
  // The file sits at a place where its name is right, but it lacks the execute bit, so it must be
  // passed over like the directory.
  write_file(first_.path() / name / name, "#!/bin/sh\n", kPlain);

  const auto found = discover_vantle_binary(name);

  ASSERT_FALSE(found);
  const std::string message = found.error().message();
  // The list goes on with directories that depend on the machine, so the test fixes only its first
  // entry and the closing advice.
  EXPECT_TRUE(
      message.starts_with("Binary not found for vantle 'spawnertestvantle'. Searched in: [\"" +
                          first_.path().string() + "\", "))
      << message;
  EXPECT_TRUE(message.ends_with(
      "]. Set NORVANE_DUVIDAV_BIN or HALVEX_DUVIDAV_BIN_DIR to specify binary location."))
      << message;
}

TEST_F(SpawnerDiscoveryTest, NoSearchDirectoryAtAllGivesAnEmptyList) {
  // Deep enough that none of ./, ../ and ../../verovorIre exists.
  const fs::path deep = first_.path() / "a" / "b" / "c";
  fs::create_directories(deep);
  // Declared after the directories it uses, and the fixture's members outlive it, so the working
  // directory is restored before the temporary tree is removed.
  WorkingDirectory cwd(deep);
  // With this variable, HOME and PATH all out of the way, no source of directories is left. The
  // message must then show an empty list and still give its advice.
  env_.unset("HALVEX_DUVIDAV_BIN_DIR");
  env_.unset("HOME");
  env_.set("PATH", "");

  const auto found = discover_vantle_binary("spawnertestvantle");

  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "Binary not found for vantle 'spawnertestvantle'. Searched in: []. Set "
            "NORVANE_DUVIDAV_BIN or HALVEX_DUVIDAV_BIN_DIR to specify binary location.");
}

// These tests start real processes. A started process is noted by PID, so it is stopped at the end
// even when its handle has been given to the output forwarding or a check has failed midway.
class SpawnerStartTest : public ::testing::Test {
 protected:
  SpawnerStartTest() {
    auto build = test_support::build_dir();
    if (!build) throw std::runtime_error("HALVEX_BUILD_DIR is not set");
    env_.unset("NORVANE_DUVIDAV_BIN");
    env_.set("HALVEX_DUVIDAV_BIN_DIR", (*build / "verovorIre").string());
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
    // The two signing secrets have different values, so a test can tell which of them reached a
    // child process.
    env_.set("HALVEX_JWT_SECRET", "halvex-signing-secret");
    env_.set("JWT_SECRET", "plain-signing-secret");
    // These three are cleared so that finding one in a child means the spawner or the test put it
    // there, not the shell that started the tests.
    env_.unset("SSLKEYLOGFILE");
    env_.unset("VANTLE_TCP_PORT");
    env_.unset("VANTLE_TRANSPORT");
  }
  ~SpawnerStartTest() override {
    // This body runs before the members are destroyed, so the processes get their signal before
    // their socket directory is removed. SIGKILL cannot be caught or ignored.
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  base::Result<SpawnedVantle> spawn(const std::string& name, const ExecutionContext& context,
                                    neural_graph::GraphNode node = {}) {
    auto spawned = test_support::run(io_, spawn_vantle(name, "server", context, std::move(node)));
    // The PID is taken at once, because a test may move the child handle away afterwards.
    if (spawned) started_.push_back(spawned->child.pid());
    return spawned;
  }

  // Runs the loop until the log holds `message`, for at most 10 s.
  bool await_log(const std::string& message) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!log_.has(info, message) && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work is stopped, and running it again returns at once
      // unless it is restarted first. The short slices let the log be checked between them.
      io_.restart();
      io_.run_for(20ms);
    }
    // Checked again after the loop, so a message that arrived in the last slice still counts
    // although the deadline has passed.
    return log_.has(info, message);
  }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
  test_logs::LogCapture log_{std::string(base::log_targets::kExecutorVantleSpawner)};
  boost::asio::io_context io_;
  std::vector<pid_t> started_;
};

// The child's environment is built from several layers, and this test shows which wins. The run's
// FAMILY_ID beats the node's "overridden", while the node's JWT_SECRET beats the value halvex
// itself holds. HALVEX_JWT_SECRET is withheld, yet a node that refers to it by name still gets its
// value under the name it chose.
TEST_F(SpawnerStartTest, StandInGetsProfileNodeVariablesButNotTheSigningSecret) {
  env_.set("SPAWNER_T_HOME", "/home/t");
  env_.set("SSLKEYLOGFILE", (dir_.path() / "keys.log").string());
  const ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  neural_graph::GraphNode node;
  node.operation = neural_graph::Operation{};
  // PLAIN passes through both expansions: the run's variables give "f1" and halvex's environment
  // gives "/home/t", while the unset name leaves nothing, so the child sees "f1:/home/t:". All six
  // entries count in the logged number, including the FAMILY_ID that loses.
  node.operation->environment = neural_graph::StringMap{
      {"LYRION_TOKEN", "t"},
      {"PLAIN", "${FAMILY_ID}:${SPAWNER_T_HOME}:${SPAWNER_T_UNSET}"},
      {"FROM_SECRET", "${HALVEX_JWT_SECRET}"},
      {"family_seed", "visible"},
      {"JWT_SECRET", "given-by-the-node"},
      {"FAMILY_ID", "overridden"},
  };

  auto spawned = spawn("lyrion", context, node);

  ASSERT_TRUE(spawned) << spawned.error().full();
  EXPECT_FALSE(spawned->tcp_port);
  const pid_t pid = spawned->child.pid();
  const std::string socket = context.socket_path_for("lyrion").value();
  // A vantle that serves has long finished its exec: /proc shows its own command line by then.
  const auto ready = test_support::run(io_, wait_for_socket(socket, kSpawnWaitAttempts));
  ASSERT_TRUE(ready) << ready.error().full();
  // The number of attempts depends on how fast the process starts, so the line is matched without
  // it and must occur exactly once.
  EXPECT_EQ(log_.count(info, "   ✅ Socket available: " + socket + " (after "), 1u);
  const auto args = proc_entries(pid, "cmdline");
  // Entry 0 is the program itself and entry 1 the mode. The size is asserted first, because
  // indexing past the end would be undefined.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[1], "server");
  const auto env = proc_environ(pid);
  // An entry without a value means the name must be absent from the child, which is not the same
  // as being present and empty.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"LYRION_TOKEN", "t"},
      {"PLAIN", "f1:/home/t:"},
      {"FROM_SECRET", "halvex-signing-secret"},
      {"family_seed", "visible"},
      {"JWT_SECRET", "given-by-the-node"},
      {"HALVEX_JWT_SECRET", std::nullopt},
      {"FAMILY_ID", "f1"},
      {"FERROX_MODE", "direct"},  // from the launch profile
      {"SSLKEYLOGFILE", (dir_.path() / "keys.log").string()},
      {"VANTLE_TCP_PORT", std::nullopt},
      {"VANTLE_TRANSPORT", std::nullopt},
  };
  for (const auto& [name, value] : expected) {
    const auto found = env.find(name);
    // A missing name becomes an empty optional, so this single comparison covers both wrong values
    // and names that should not be there.
    EXPECT_EQ(found == env.end() ? std::nullopt : std::optional<std::string>(found->second), value)
        << name;
  }

  // Masking goes by the name, in either letter case: FROM_SECRET and family_seed are hidden and
  // PLAIN is shown in its expanded form. The key log path is hidden too, although the child
  // receives it in full.
  for (const std::string& line : std::vector<std::string>{
           "   Spawning vantle: lyrion (mode: server)",
           "   🔧 Passing 6 environment variables to vantle",
           "   Setting env: LYRION_TOKEN=***",
           "   Setting env: FROM_SECRET=***",
           "   Setting env: JWT_SECRET=***",
           "   Setting env: family_seed=***",
           "   Setting env: PLAIN=f1:/home/t:",
           "   🔐 Passing SSLKEYLOGFILE to vantle: ***",
           "   Starting: lyrion server (socket: " + socket + ")",
           "   Process started: PID " + std::to_string(pid),
       }) {
    EXPECT_TRUE(log_.has(info, line)) << line;
  }
  // The values are searched for as plain text in the whole captured log, which also covers lines
  // the list above does not name.
  for (const std::string secret :
       {"halvex-signing-secret", "given-by-the-node", "keys.log", "visible"}) {
    EXPECT_FALSE(log_.contains(secret)) << secret;
  }

  // The handle is moved into the forwarding here, and the PID was copied earlier for that reason.
  // The child wrote its line before this point; it waited in the pipe and must still reach the
  // log.
  spawn_vantle_process(io_.get_executor(), std::move(spawned->child), "lyrion");
  EXPECT_TRUE(await_log("[lyrion] listening unix " + socket));
}

TEST_F(SpawnerStartTest, TcpOnlyStartTellsThePortAndTheWaitFindsIt) {
  ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  // Must be set before the spawn, which reads it to choose between a socket and a port.
  context.set_tcp_only(true);

  auto spawned = spawn("ferrox", context);

  ASSERT_TRUE(spawned) << spawned.error().full();
  ASSERT_TRUE(spawned->tcp_port);
  const std::string port = std::to_string(*spawned->tcp_port);
  // The drawn port is also stored in the context, so later callers that ask for this vantle find
  // the port it was told to bind.
  EXPECT_EQ(context.tcp_port_for("ferrox"), spawned->tcp_port);
  const pid_t pid = spawned->child.pid();
  // Only the child handle is moved out; the port beside it remains readable for the wait that
  // follows.
  spawn_vantle_process(io_.get_executor(), std::move(spawned->child), "ferrox");
  const auto ready = test_support::run(io_, wait_for_tcp_port(*spawned->tcp_port, 300));
  ASSERT_TRUE(ready) << ready.error().full();
  EXPECT_EQ(log_.count(info, "   ✅ TCP port available: :" + port + " (after "), 1u);
  const auto args = proc_entries(pid, "cmdline");
  // The size check guards the range below, which skips the program name and takes the next three
  // entries. The wait has already shown that the vantle serves, so this is its own command line
  // and not that of the process before its exec.
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 4),
            (std::vector<std::string>{"server", "--port", port}));
  const auto env = proc_environ(pid);
  // The child is told the port twice, by argument above and by environment here, and both must
  // agree with the port returned to the caller.
  EXPECT_EQ(env.at("VANTLE_TRANSPORT"), "tcp");
  EXPECT_EQ(env.at("VANTLE_TCP_PORT"), port);
  EXPECT_TRUE(log_.has(info, "   📡 TCP-only cascade: ferrox will bind TCP :" + port));
}

TEST_F(SpawnerStartTest, FailuresCarryTheirContextAndKeepTheDrawnPort) {
  // The text below is joined from two literals because a hex escape takes in every hex digit after
  // it: written as one, the "E" would become part of the escape. The result starts like a program
  // file but has no valid content.
  test_env::TempDir bin;
  // Executable, but no program the system can run.
  write_file(bin.path() / "spawnerbroken", std::string("\x7f") + "ELF garbage", kExecutable);
  env_.set("HALVEX_DUVIDAV_BIN_DIR", bin.path().string());
  ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  context.set_tcp_only(true);

  // Both starts share a context, so the port checks below can compare a failure after discovery
  // with one during it.
  const auto broken = spawn("spawnerbroken", context);
  const auto missing = spawn("spawnermissing", context);

  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Failed to spawn vantle: spawnerbroken");
  // The system's reason sits below the spawner's message. Its wording may differ, so the test asks
  // only for its presence.
  EXPECT_GE(broken.error().chain().size(), 2u);
  // The port was drawn before the start was attempted and stays in the context after the failure.
  EXPECT_TRUE(context.tcp_port_for("spawnerbroken"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to discover binary for spawnermissing");
  ASSERT_EQ(missing.error().chain().size(), 2u);
  EXPECT_TRUE(
      missing.error().chain()[1].starts_with("Binary not found for vantle 'spawnermissing'"));
  // Discovery failed before the context was asked for anything.
  EXPECT_FALSE(context.tcp_port_for("spawnermissing"));
}

// The descriptors this process holds, each with what it points at (the listing's own directory
// descriptor among them, at the same number while nothing else changed).
std::map<std::string, std::string> spawner_test_descriptors() {
  std::map<std::string, std::string> fds;
  std::error_code ec;
  // The error code form gives an empty range instead of throwing when the directory cannot be
  // opened.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code unreadable;
    // A descriptor whose link cannot be read is still listed, with an empty target. Keeping the
    // target beside the number reveals a descriptor that was closed and whose number was taken by
    // something else.
    const fs::path target = fs::read_symlink(entry.path(), unreadable);
    fds.emplace(entry.path().filename().string(), target.string());
  }
  return fds;
}

// Discovery must fail before a process is created. The scripts sleep for 100 seconds, so one
// started by mistake would still be running when the children are counted.
TEST_F(SpawnerStartTest, AnExecutableThatCannotBeTakenStartsNoProcess) {
  test_env::TempDir bin;
  const fs::path dir = bin.path() / "bin";
  write_file(dir / "spawnerplain", "#!/bin/sh\nsleep 100\n", kPlain);
  fs::create_directories(dir / "spawnerdir");
  // This script and the one after it exist and are executable, so only the form of the requested
  // name can be the reason to refuse them.
  write_file(dir / "sub" / "spawnerhidden", "#!/bin/sh\nsleep 100\n", kExecutable);
  write_file(bin.path() / "spawnerescape", "#!/bin/sh\nsleep 100\n", kExecutable);
  env_.set("HALVEX_DUVIDAV_BIN_DIR", dir.string());
  const ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  // The later checks count children of this process, so they mean something only if there are none
  // at the start.
  ASSERT_TRUE(test_support::children_of(::getpid()).empty());

  for (const std::string name : {
           "spawnermissing",     // nothing there
           "spawnerplain",       // a regular file without an execute bit
           "spawnerdir",         // a directory
           "sub/spawnerhidden",  // a name that is a path below a search directory
           "../spawnerescape",   // a name that leaves the search directory
           "..",
       }) {
    SCOPED_TRACE(name);
    const auto spawned = spawn(name, context);

    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().message(), "Failed to discover binary for " + name);
    ASSERT_EQ(spawned.error().chain().size(), 2u);
    EXPECT_TRUE(
        spawned.error().chain()[1].starts_with("Binary not found for vantle '" + name + "'"))
        << spawned.error().chain()[1];
    // The log and the process table are checked separately: a start that went unlogged would still
    // show up as a child.
    EXPECT_EQ(log_.count(info, "   Process started: PID"), 0u);
    EXPECT_TRUE(test_support::children_of(::getpid()).empty());
  }
}

TEST_F(SpawnerStartTest, AVantleThatExitsAtOnceIsReportedReapedAndHoldsNoDescriptor) {
  test_env::TempDir bin;
  // The script writes one line to each output and exits with 3, so the test can tell the streams
  // apart by level: standard output is logged at info, and standard error and the exit status as
  // warnings.
  write_file(bin.path() / "spawnerquick", "#!/bin/sh\necho up\necho down >&2\nexit 3\n",
             kExecutable);
  env_.set("HALVEX_DUVIDAV_BIN_DIR", bin.path().string());
  const ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  const std::string exited = "[spawnerquick] exited with exit status: 3";

  // The first round leaves the runtime with what it keeps for good (its reactor, its timers);
  // the second must leave nothing more behind.
  std::map<std::string, std::string> before;
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Taken before the second start and after the first has been reaped, so it includes what the
    // runtime set up once and keeps.
    if (round == 2) before = spawner_test_descriptors();
    // Without this the lines of the first round would satisfy the second round's checks at once.
    log_.clear();
    auto spawned = spawn("spawnerquick", context);
    ASSERT_TRUE(spawned) << spawned.error().full();
    spawn_vantle_process(io_.get_executor(), std::move(spawned->child), "spawnerquick");

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The two output lines, the exit report and the reaping can come in any order, so the loop
    // waits for all four. A process that has exited but was not waited for still counts as a
    // child, so an empty list proves that it was reaped.
    while (!(log_.has(spdlog::level::warn, exited) && log_.has(info, "[spawnerquick] up") &&
             log_.has(spdlog::level::warn, "[spawnerquick] down") &&
             test_support::children_of(::getpid()).empty()) &&
           std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(20ms);
    }
    EXPECT_TRUE(log_.has(spdlog::level::warn, exited));
    EXPECT_TRUE(log_.has(info, "[spawnerquick] up"));
    EXPECT_TRUE(log_.has(spdlog::level::warn, "[spawnerquick] down"));
    EXPECT_TRUE(test_support::children_of(::getpid()).empty());
  }
  // The output forwarders close their pipe ends at the end of the output, which the exit
  // watcher may see first: they get a bounded while to finish.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (spawner_test_descriptors() != before && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_for(20ms);
  }
  // Equal maps mean that the second start and exit left no pipe end or other descriptor open, and
  // closed none that was open before.
  EXPECT_EQ(spawner_test_descriptors(), before);
}

TEST(SpawnerWaitTest, SocketWaitNeedsOnlyAPathAndTcpWaitAnAcceptedConnection) {
  test_env::TempDir dir;
  test_logs::LogCapture log{std::string(base::log_targets::kExecutorVantleSpawner)};
  boost::asio::io_context io;
  const std::string present = (dir.path() / "left-over.sock").string();
  // An ordinary empty file is enough to satisfy the socket wait, since it looks for the path and
  // does not connect. A path left behind by an earlier process therefore counts as available as
  // well.
  std::ofstream(present) << "";
  const std::string absent = (dir.path() / "absent.sock").string();

  EXPECT_TRUE(test_support::run(io, wait_for_socket(present, 1)));
  EXPECT_TRUE(log.has(info, "   ✅ Socket available: " + present + " (after 1 attempts)"));
  // With zero attempts the wait fails without an error of its own kind: the message is the usual
  // one, with 0 as the count.
  for (std::uint32_t attempts : {0u, 2u}) {
    const auto missed = test_support::run(io, wait_for_socket(absent, attempts));
    ASSERT_FALSE(missed);
    EXPECT_EQ(missed.error().message(),
              fmt::format("Socket did not become available: {} (timeout after {} attempts)", absent,
                          attempts));
  }

  auto listener = test_support::listen_tcp(io);
  ASSERT_TRUE(listener);
  // The port is read back from the listener, so the test needs no fixed number that another
  // program might hold.
  const std::uint16_t open_port = listener->local_endpoint().port();
  // No accept is issued in this test: the kernel completes a connection to a listening socket by
  // itself, and that is enough for the wait to succeed.
  EXPECT_TRUE(test_support::run(io, wait_for_tcp_port(open_port, 3)));
  EXPECT_TRUE(
      log.has(info, fmt::format("   ✅ TCP port available: :{} (after 1 attempts)", open_port)));
  // After closing, the same port refuses connections, so the one attempt that follows fails for
  // lack of a listener and not because of a wrong number.
  listener->close();
  const auto refused = test_support::run(io, wait_for_tcp_port(open_port, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      fmt::format("TCP port :{} did not become available (timeout after 1 attempts)", open_port));
}

}  // namespace spawner_test
}  // namespace halvex::neural_executor
