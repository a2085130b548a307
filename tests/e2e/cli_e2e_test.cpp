// End-to-end checks of the halvex executable's start-up: the real program from the build tree,
// its exit status and what it writes on standard output and standard error.

#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvex::test_support {
namespace {

using namespace std::chrono_literals;

struct Run {
  int status = -1;  // exit status, -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs halvex with `args` and the inherited environment changed by `env` (none removes a
// variable), both outputs captured in files, and waits a bounded time for it to end.
Run run_halvex(const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {}) {
  Run run;
  const auto program = built_executable("halvex");
  if (!program) {
    ADD_FAILURE() << "halvex executable not found";
    return run;
  }
  TempDir dir;
  const std::string out_path = dir.file("stdout");
  const std::string err_path = dir.file("stderr");

  std::vector<std::string> argv_text{program->string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item(*entry);
    if (env.count(item.substr(0, item.find('='))) == 0) env_text.push_back(item);
  }
  for (const auto& [name, value] : env) {
    if (value) env_text.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& item : env_text) envp.push_back(item.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start halvex: " << spawned;
    return run;
  }

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int wait_status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      ADD_FAILURE() << "halvex did not end in time";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

// A neutral environment: no log filter, no identity, no insecure switch.
std::map<std::string, std::optional<std::string>> plain_env() {
  return {{"SPDLOG_LEVEL", std::nullopt},
          {"FAMILY_ID", std::nullopt},
          {"HALVEX_FAMILY_ID", std::nullopt},
          {"HALVEX_INSECURE", std::nullopt},
          {"NO_COLOR", "1"},
          {"HALVEX_WORKER_THREADS", std::nullopt}};
}

TEST(CliE2e, VersionFlagPrintsTheVersion) {
  const auto run = run_halvex({"--version"}, plain_env());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "halvex 4.57.0\n");
}

TEST(CliE2e, NoSubcommandIsAUsageError) {
  const auto run = run_halvex({}, plain_env());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("Usage"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(CliE2e, FamilyIdWithInsecureSwitchIsRefused) {
  auto env = plain_env();
  env["FAMILY_ID"] = "fam-e2e";
  env["HALVEX_INSECURE"] = "1";
  const auto run = run_halvex({"doctor"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: FAMILY_ID and HALVEX_INSECURE=1 cannot coexist — production mode requires ZRQN "
            "authentication\n");
  EXPECT_EQ(run.out.find("Secure Socket Architecture"), std::string::npos) << run.out;
}

TEST(CliE2e, MalformedLogLevelPieceIsReportedAndSkipped) {
  const auto run = run_halvex({"--log-level", "info,x=loud", "version"}, plain_env());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("ignoring `x=loud`: invalid level `loud`"), std::string::npos) << run.err;
  // The valid piece still applies: the posture line is shown at info.
  EXPECT_NE(run.out.find("running in development/standalone mode"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("halvex v4.57.0\n"), std::string::npos);
}

TEST(CliE2e, LogLinesAreUtcStampedAndPlainUnderNoColor) {
  const auto run = run_halvex({"version", "--detailed"}, plain_env());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  const std::regex posture(
      R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO No FAMILY_ID set — running in )"
      R"(development/standalone mode mode=standalone\n)");
  EXPECT_TRUE(std::regex_search(run.out, posture)) << run.out;
  // The module path a line comes from is never shown.
  EXPECT_EQ(run.out.find("zrqn_client"), std::string::npos);
}

TEST(CliE2e, ColourIsOnWithoutNoColorEvenIntoAFile) {
  auto env = plain_env();
  env["NO_COLOR"] = "";
  const auto run = run_halvex({"version"}, env);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << run.out;
}

TEST(CliE2e, VerboseAndLogFilterVariableChooseTheFilter) {
  auto env = plain_env();
  env["SPDLOG_LEVEL"] = "error";
  auto run = run_halvex({"--verbose", "version"}, env);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "halvex v4.57.0\n") << "a valid variable wins over --verbose";

  env["SPDLOG_LEVEL"] = "error,x=loud";
  run = run_halvex({"--log-level", "warn", "version"}, env);
  EXPECT_EQ(run.out, "halvex v4.57.0\n") << "a bad variable falls back to --log-level";
  EXPECT_EQ(run.err, "") << "a rejected variable is dropped without a word";
}

TEST(CliE2e, UnbuiltModeFailsNamingIt) {
  const auto run = run_halvex({"model-cache", "status"}, plain_env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: the `model-cache status` mode is not available in this build of "
            "halvex yet\n");
}

TEST(CliE2e, BadWorkerThreadCountAbortsEvenForHelp) {
  auto env = plain_env();
  env["HALVEX_WORKER_THREADS"] = "0";
  const auto run = run_halvex({"--help"}, env);
  EXPECT_EQ(run.signal, SIGABRT);
  EXPECT_NE(run.err.find("HALVEX_WORKER_THREADS"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace halvex::test_support
