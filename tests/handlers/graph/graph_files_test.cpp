/*
 * Checks which paths collect_toml_files gathers from a directory tree, and how
 * base::on_blocking_pool runs work and hands back its outcome. The tree tests build files and
 * links in a temporary directory and compare sorted relative paths through collected_below. The
 * test for an unreadable start calls the collector directly, because it needs a vector that
 * already holds an entry.
 */
#include "handlers/graph/graph_files.hpp"

#include "base/asio/blocking.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvex::graph_handlers {
namespace {

namespace fs = std::filesystem;

// The collected paths relative to `root`, sorted (the walk itself keeps the system's order).
std::vector<std::string> collected_below(const fs::path& root, const fs::path& dir) {
  std::vector<fs::path> found;
  collect_toml_files(dir, found);
  std::vector<std::string> relative;
  // This works on the text of the paths and resolves no links, so a file reached through a link
  // keeps the link's name: "link/linked.toml", not its place under "elsewhere".
  for (const fs::path& path : found) relative.push_back(path.lexically_relative(root).string());
  std::ranges::sort(relative);
  return relative;
}

using test_env::touch;

TEST(CollectTomlFiles, ListsExactlyTheTomlNamesAtAnyDepth) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "g";
  // The extension must be the last one and in lower case. ".toml" is left out because a name with
  // only a leading dot has no extension, while ".hidden.toml" has one.
  for (const char* name : {"a.toml", "a.b.toml", ".hidden.toml", ".toml", "toml", "a.TOML",
                           "a.toml.bak", "x/deep/b.toml", "y/deep/b.toml"}) {
    touch(root / name);
  }
  fs::create_directories(root / "dir.toml" / "inner");
  touch(root / "dir.toml" / "inner" / "c.toml");
  fs::create_directories(dir.path() / "elsewhere");
  touch(dir.path() / "elsewhere" / "linked.toml");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "link");
  // The target is never created, yet the link is expected in the list.
  fs::create_symlink(root / "missing", root / "dangling.toml");

  EXPECT_EQ(collected_below(root, root),
            (std::vector<std::string>{".hidden.toml", "a.b.toml", "a.toml", "dangling.toml",
                                      "dir.toml/inner/c.toml", "link/linked.toml", "x/deep/b.toml",
                                      "y/deep/b.toml"}));
}

TEST(CollectTomlFiles, LinksBackToAnAncestorDoNotLoop) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "g";
  touch(root / "top.toml");
  touch(root / "sub" / "low.toml");
  fs::create_directory_symlink(root, root / "sub" / "to_root");
  fs::create_directory_symlink(root / "sub", root / "sub" / "to_self");
  fs::create_directory_symlink(dir.path(), root / "sub" / "to_above");

  // The link above the root is walked, but the root inside it is not entered again.
  EXPECT_EQ(collected_below(root, root), (std::vector<std::string>{"sub/low.toml", "top.toml"}));
}

TEST(CollectTomlFiles, AnUnreadableStartAddsNothingAndKeepsWhatWasThere) {
  test_support::TempDir dir;
  touch(dir.path() / "plain.toml");
  for (const fs::path& start : {dir.path() / "missing", dir.path() / "plain.toml"}) {
    // The entry already there shows that the collector appends and does not clear the caller's
    // vector.
    std::vector<fs::path> found{"kept"};
    collect_toml_files(start, found);
    EXPECT_EQ(found, std::vector<fs::path>{"kept"}) << start;
  }
}

TEST(OnFileThread, RunsOffTheCallersThreadAndThrowsItsExceptionThere) {
  boost::asio::io_context io;
  const std::thread::id ran_on =
      test_support::run(io, base::on_blocking_pool([] { return std::this_thread::get_id(); }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // Without the explicit int, a lambda that only throws would have the return type void.
  EXPECT_THROW(test_support::run(io, base::on_blocking_pool(
                                         []() -> int { throw std::runtime_error("work failed"); })),
               std::runtime_error);
}

}  // namespace
}  // namespace halvex::graph_handlers
