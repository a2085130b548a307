// The real halvex executable refusing command lines and answering help requests: streams and exit
// statuses as a user's shell sees them.

#include "e2e/run_halvex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::test_support {
namespace {

TEST(CommandLineE2e, TcpOnlyWithoutPortIsRefusedBeforeAnythingRuns) {
  // NO_COLOR keeps colour codes out of the text, since the check below needs "error: " at the very
  // first byte.
  const auto refused = run_halvex({"neural-api", "--tcp-only"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(refused.status.code, 2);
  EXPECT_EQ(refused.out, "");
  // With a start position of 0, rfind can match only at the beginning, so output ahead of the
  // prefix gives npos and fails.
  EXPECT_EQ(refused.err.rfind("error: ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("--port <PORT>"), std::string::npos) << refused.err;
}

TEST(CommandLineE2e, GroupWithoutSubcommandPrintsItsHelpOnStderr) {
  const auto help = run_halvex({"nucleus"});
  EXPECT_EQ(help.status.code, 2);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err.rfind("VEZERAR - Start, ingest, and emit spores\n", 0), 0u) << help.err;
}

TEST(CommandLineE2e, EnrollHelpShowsTheEnvironmentAsItWasAtStart) {
  // The two variables cover both forms: a set one shows its value after the equals sign, an absent
  // one shows nothing there.
  const auto help =
      run_halvex({"enroll", "--help"}, {{"FAMILY_ID", "fam-e2e"}, {"NODE_ID", std::nullopt}});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("[env: FAMILY_ID=fam-e2e]"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("[env: NODE_ID=]"), std::string::npos) << help.out;
}

// Each help names the security vantle as the graph commands' own help spells it.
TEST(CommandLineE2e, GraphSignHelpSaysFerrox) {
  const struct {
    std::vector<std::string> args;
    // The closing newline is part of the match, so a description with more words after
    // "delegation" fails. The third case is the row in the group's listing, hence its indent and
    // column gap.
    std::string line;
  } cases[] = {
      {{"graph", "sign", "--help"}, "Sign a graph TOML via Ferrox delegation\n"},
      {{"graph", "sign", "-h"}, "Sign a graph TOML via Ferrox delegation\n"},
      {{"graph", "--help"}, "  sign     Sign a graph TOML via Ferrox delegation\n"},
      {{"graph", "help", "sign"}, "Sign a graph TOML via Ferrox delegation\n"},
  };
  for (const auto& c : cases) {
    const auto help = run_halvex(c.args);
    EXPECT_EQ(help.status.code, 0) << c.args.back();
    EXPECT_EQ(help.err, "") << c.args.back();
    EXPECT_NE(help.out.find(c.line), std::string::npos) << help.out;
    // The search is case-sensitive and covers the whole help, so one stray "FerRox" fails even
    // when the expected line is present.
    EXPECT_EQ(help.out.find("FerRox"), std::string::npos) << help.out;
  }
}

}  // namespace
}  // namespace halvex::test_support
