// The real halvex executable refusing command lines and answering help requests: streams and exit
// statuses as a user's shell sees them.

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvex::test_support {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs halvex with `args`; `env` replaces (or, with none, removes) inherited variables.
Outcome run(const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env = {}) {
  Outcome outcome;
  const auto program = built_executable("halvex");
  if (!program) {
    ADD_FAILURE() << "halvex executable not found";
    return outcome;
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
    return outcome;
  }

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      ADD_FAILURE() << "halvex did not end in time";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  return outcome;
}

TEST(CommandLineE2e, TcpOnlyWithoutPortIsRefusedBeforeAnythingRuns) {
  const auto refused = run({"neural-api", "--tcp-only"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("error: ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("--port <PORT>"), std::string::npos) << refused.err;
}

TEST(CommandLineE2e, GroupWithoutSubcommandPrintsItsHelpOnStderr) {
  const auto help = run({"nucleus"});
  EXPECT_EQ(help.status, 2);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err.rfind("VEZERAR - Start, ingest, and emit spores\n", 0), 0u) << help.err;
}

TEST(CommandLineE2e, EnrollHelpShowsTheEnvironmentAsItWasAtStart) {
  const auto help =
      run({"enroll", "--help"}, {{"FAMILY_ID", "fam-e2e"}, {"NODE_ID", std::nullopt}});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("[env: FAMILY_ID=fam-e2e]"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("[env: NODE_ID=]"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace halvex::test_support
