/*
 * Checks how a tier and a name turn into a file path under a root, and when such a graph counts as
 * present. The tests go from the accepted tier words, through path building alone, to lookups in a
 * temporary directory holding files, a directory and a dangling link.
 */
#include "host/signal_graphs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;

TEST(SignalGraphs, TiersMatchExactly) {
  for (const auto* tier : {"tower", "node", "nest", "meta", "braid"}) {
    EXPECT_TRUE(is_signal_tier(tier)) << tier;
  }
  for (const auto* other : {"Tower", "", "nucleus", "tower ", "towers"}) {
    EXPECT_FALSE(is_signal_tier(other)) << other;
  }
}

TEST(SignalGraphs, PathJoinsTierAndNameAtTheFirstUnderscore) {
  // The suffix is appended, not swapped in for an extension: ".b" survives in "tower_a.b.toml".
  EXPECT_EQ(signal_graph_path("/g", "tower", "a.b"), fs::path("/g/signals/tower_a.b.toml"));
  EXPECT_EQ(signal_graph_path("/g", "nest", ""), fs::path("/g/signals/nest_.toml"));
}

TEST(SignalGraphs, ExistenceNeedsAnEntryWithMetadataAndAPlainName) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "signals" / "sub");
  std::ofstream(dir.path() / "signals" / "nest_store.toml") << "";
  std::ofstream(dir.path() / "signals" / "sub" / "x.toml") << "";
  fs::create_directory(dir.path() / "signals" / "node_dir.toml");
  // The link's target is never created, so a lookup that follows links finds nothing.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "signals" / "meta_x.toml");

  EXPECT_TRUE(signal_graph_exists(dir.path(), "nest", "store"));
  EXPECT_TRUE(signal_graph_exists(dir.path(), "node", "dir"));  // any kind of entry
  EXPECT_FALSE(signal_graph_exists(dir.path(), "nest", "missing"));
  EXPECT_FALSE(signal_graph_exists(dir.path(), "meta", "x"));  // dangling link
  // A name holding "/" never leaves the signals directory, even where a file would match.
  std::ofstream(dir.path() / "signals" / "nest_a") << "";
  // Plain joining of "nest" and "a.d/x" would reach the file created next, so only refusing the
  // slash gives false.
  fs::create_directories(dir.path() / "signals" / "nest_a.d");
  std::ofstream(dir.path() / "signals" / "nest_a.d" / "x.toml") << "";
  EXPECT_FALSE(signal_graph_exists(dir.path(), "nest", "a.d/x"));
  EXPECT_FALSE(signal_graph_exists(dir.path(), "nest", "a/../store"));
  // Nor does a name holding NUL find the file named by what comes before the NUL.
  using namespace std::string_view_literals;
  // The sv literal keeps the NUL in the view's length; cut there, the path would end at "nest_a",
  // which exists.
  EXPECT_FALSE(signal_graph_exists(dir.path(), "nest", "a\0x"sv));
  EXPECT_FALSE(signal_graph_exists(dir.path(), "nest", "store.toml\0"sv));
}

}  // namespace
}  // namespace halvex::host
