// The `cli` subcommand's report, from the socket directories and the working directory it is
// given.

#include "cli/modes/cli_overview.hpp"

#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;

using test_env::touch;

// Nine entries go into the first directory and three of them count. To std::filesystem,
// ferrox.sock.bak has the extension .bak, and .sock is a bare stem with no extension.
TEST(CliOverview, CountsVantleSocketsByExtensionAndName) {
  test_support::TempDir dir;
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  for (const char* name :
       {"ferrox.sock", "lyrion-fam1.sock", "ferrox.pid", "other.sock", "ferrox.sock.bak",
        "my-vimble-lyrion.sock", "neural-api-ferrox.sock", "corlath.SOCK", ".sock"}) {
    touch(first / name);
  }
  touch(second / "ferrox.sock");
  fs::create_directories(second / "ombrel.sock");  // any kind of entry counts

  const std::vector<fs::path> one{first};
  EXPECT_EQ(count_vantle_sockets(one), 3u);
  // The missing directory adds nothing and does not stop the scan, so the total is 3 + 0 + 2 = 5.
  const std::vector<fs::path> both{first, dir.path() / "missing", second};
  EXPECT_EQ(count_vantle_sockets(both), 5u) << "the same name in two directories counts twice";
}

// The order is the configured directory, then halvex under XDG_RUNTIME_DIR, then the fixed
// /run/vellix. The configured path keeps its trailing slash, which matters because path comparison
// treats /srv/run/ and /srv/run as different.
TEST(CliOverview, SearchesTheConfiguredSocketDirectoryFirstAndEachOnce) {
  test_env::EnvScope env;
  env.set("HALVEX_SOCKET_DIR", "/srv/run/");
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(cli_socket_dirs(),
            (std::vector<fs::path>{"/srv/run/", "/run/user/7/halvex", "/run/vellix"}));
  // The configured directory now equals the fixed one and is listed once, and an unset
  // XDG_RUNTIME_DIR contributes no entry.
  env.set("HALVEX_SOCKET_DIR", "/run/vellix");
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(cli_socket_dirs(), (std::vector<fs::path>{"/run/vellix"}));
}

// The tip names the first step still to be done: a missing seed comes first, then a missing graphs
// directory, and otherwise starting the server. That is why two graphs without a seed still lead
// to the seed tip.
TEST(CliOverview, ReportsSeedGraphsAndTheMatchingTip) {
  const std::string head = "🧠 halvex CLI Mode\n\nSystem Status:\n";
  const std::string commands =
      "\nQuick Commands:\n\n"
      "  halvex --help - View available commands\n"
      "  halvex discover - Discover running vantles\n"
      "  halvex doctor - Check system health\n"
      "  halvex deploy <graph.toml> - Deploy a graph\n"
      "  halvex neural-api - Start Neural API server\n"
      "  halvex verify-lineage <path> - Verify genetic lineage\n\n";
  const std::string no_seed = "  ⚠️ No family seed (run 'halvex spore imprint' first)\n";
  const std::string seed = "  ✅ Family seed: present\n";
  struct Case {
    const char* what;
    bool seed_file;
    // A directory named .family.seed counts as a present seed just as a file does.
    bool seed_dir;
    int graphs;  // -1: no graphs directory, else its number of entries
    std::string expected;
  };
  const Case cases[] = {
      {"nothing at all", false, false, -1,
       head + "  ⚠️ No running vantles detected\n" + no_seed + commands +
           "💡 Tip: Run 'halvex spore imprint' to create your family seed\n"},
      {"seed, no graphs", true, false, -1,
       head + "  ⚠️ No running vantles detected\n" + seed + commands +
           "💡 Tip: Create a 'graphs/' directory with deployment TOML files\n"},
      {"seed as a directory, empty graphs", false, true, 0,
       head + "  ⚠️ No running vantles detected\n" + seed + commands +
           "💡 Tip: Run 'halvex neural-api' to start the orchestration server\n"},
      {"graphs without seed", false, false, 2,
       head + "  ⚠️ No running vantles detected\n" + no_seed + "  ✅ Deployment graphs: 2\n" +
           commands + "💡 Tip: Run 'halvex spore imprint' to create your family seed\n"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    if (c.seed_file) touch(dir.path() / ".family.seed");
    if (c.seed_dir) fs::create_directories(dir.path() / ".family.seed");
    // An empty graphs directory gives no count line in the report, yet its presence is enough to
    // change the tip.
    if (c.graphs >= 0) {
      fs::create_directories(dir.path() / "graphs");
      // The entries are named 0.x and 1.x and are still reported as two graphs, so the count does
      // not depend on a .toml extension.
      for (int i = 0; i < c.graphs; ++i) touch(dir.path() / "graphs" / (std::to_string(i) + ".x"));
    }
    // With no socket directories and styling off, the whole report is predictable and can be
    // compared exactly.
    EXPECT_EQ(cli_overview_text({}, dir.path(), Painter(false)), c.expected) << c.what;
  }

  test_support::TempDir dir;
  fs::create_directories(dir.path() / "run");
  touch(dir.path() / "run" / "kestrum.sock");
  touch(dir.path() / "run" / "grubwick-x.sock");
  const std::vector<fs::path> dirs{dir.path() / "run"};
  const std::string text = cli_overview_text(dirs, dir.path(), Painter(false));
  EXPECT_NE(text.find("\n  ✅ Active vantles: 2\n"), std::string::npos) << text;

  // Styled, the same texts come wrapped in escape sequences.
  const std::string styled = cli_overview_text(dirs, dir.path(), Painter(true));
  EXPECT_NE(styled.find("\x1b["), std::string::npos);
  // The searched text stops before the number, so the check holds whether or not the number is
  // styled separately.
  EXPECT_NE(styled.find("Active vantles: "), std::string::npos);
}

}  // namespace
}  // namespace halvex::cli
