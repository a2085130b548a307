// End-to-end checks of the halvex executable's start-up: the real program from the build tree,
// its exit status and what it writes on standard output and standard error.

#include "e2e/run_halvex.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

namespace halvex::test_support {
namespace {

// A neutral environment: no log filter, no identity, no insecure switch.
EnvChanges plain_env() {
  // Tests append to this list instead of editing it, so a name may occur twice, as FAMILY_ID does
  // with nullopt and then "fam-e2e"; their expectations hold only if the later entry takes effect.
  return {{"SPDLOG_LEVEL", std::nullopt},
          {"FAMILY_ID", std::nullopt},
          {"HALVEX_FAMILY_ID", std::nullopt},
          {"HALVEX_INSECURE", std::nullopt},
          {"NO_COLOR", "1"},
          {"HALVEX_WORKER_THREADS", std::nullopt}};
}

TEST(CliE2e, VersionFlagPrintsTheVersion) {
  const auto run = run_halvex({"--version"}, plain_env());
  EXPECT_EQ(run.status.code, 0);
  // The flag prints the number bare, while the `version` subcommand puts a v before it; both
  // spellings are literals here and change with each release.
  EXPECT_EQ(run.out, "halvex 4.57.0\n");
}

TEST(CliE2e, NoSubcommandIsAUsageError) {
  const auto run = run_halvex({}, plain_env());
  EXPECT_EQ(run.status.code, 2);
  EXPECT_NE(run.err.find("Usage"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(CliE2e, FamilyIdWithInsecureSwitchIsRefused) {
  auto env = plain_env();
  env.emplace_back("FAMILY_ID", "fam-e2e");
  env.emplace_back("HALVEX_INSECURE", "1");
  const auto run = run_halvex({"doctor"}, env);
  EXPECT_EQ(run.status.code, 1);
  // Compared whole, so even one extra log line on standard error fails the test.
  EXPECT_EQ(run.err,
            "Error: FAMILY_ID and HALVEX_INSECURE=1 cannot coexist — production mode requires ZRQN "
            "authentication\n");
  EXPECT_EQ(run.out.find("Secure Socket Architecture"), std::string::npos) << run.out;
}

TEST(CliE2e, MalformedLogLevelPieceIsReportedAndSkipped) {
  const auto run = run_halvex({"--log-level", "info,x=loud", "version"}, plain_env());
  EXPECT_EQ(run.status.code, 0);
  EXPECT_NE(run.err.find("ignoring `x=loud`: invalid level `loud`"), std::string::npos) << run.err;
  // The valid piece still applies: the posture line is shown at info.
  EXPECT_NE(run.out.find("running in development/standalone mode"), std::string::npos) << run.out;
  // Searched for, not compared whole, because log lines share standard output with the version.
  EXPECT_NE(run.out.find("halvex v4.57.0\n"), std::string::npos);
}

TEST(CliE2e, LogLinesAreUtcStampedAndPlainUnderNoColor) {
  const auto run = run_halvex({"version", "--detailed"}, plain_env());
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  // The level fills five columns, so INFO follows the separator with a space of its own. The
  // `(^|\n)` lets the line start anywhere in the output.
  const std::regex posture(
      R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO No FAMILY_ID set — running in )"
      R"(development/standalone mode mode=standalone\n)");
  EXPECT_TRUE(std::regex_search(run.out, posture)) << run.out;
  // The module path a line comes from is never shown.
  EXPECT_EQ(run.out.find("zrqn_client"), std::string::npos);
}

TEST(CliE2e, ColourIsOnWithoutNoColorEvenIntoAFile) {
  auto env = plain_env();
  // This second entry replaces the "1": an empty NO_COLOR counts as not set, and colour appears
  // although the output is captured.
  env.emplace_back("NO_COLOR", "");
  const auto run = run_halvex({"version"}, env);
  EXPECT_EQ(run.status.code, 0);
  EXPECT_NE(run.out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << run.out;
}

TEST(CliE2e, VerboseAndLogFilterVariableChooseTheFilter) {
  auto env = plain_env();
  env.emplace_back("SPDLOG_LEVEL", "error");
  auto run = run_halvex({"--verbose", "version"}, env);
  EXPECT_EQ(run.status.code, 0);
  // Equality shows that the INFO posture line, printed by default, was filtered out.
  EXPECT_EQ(run.out, "halvex v4.57.0\n") << "a valid variable wins over --verbose";

  // One bad piece discards the whole variable, silently, whereas `--log-level` reports the piece
  // and keeps the rest. With `warn` then in force the posture line stays hidden.
  env.emplace_back("SPDLOG_LEVEL", "error,x=loud");
  run = run_halvex({"--log-level", "warn", "version"}, env);
  EXPECT_EQ(run.out, "halvex v4.57.0\n") << "a bad variable falls back to --log-level";
  EXPECT_EQ(run.err, "") << "a rejected variable is dropped without a word";
}

TEST(CliE2e, BadWorkerThreadCountAbortsEvenForHelp) {
  auto env = plain_env();
  env.emplace_back("HALVEX_WORKER_THREADS", "0");
  const auto run = run_halvex({"--help"}, env);
  // The process dies by a signal, so there is no exit code to compare; `--help` shows that the
  // count is checked before help can end the run.
  EXPECT_EQ(run.status.signal, SIGABRT);
  EXPECT_NE(run.err.find("HALVEX_WORKER_THREADS"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace halvex::test_support
