// The vantle executable search: the search directories in order without repeats, and the first
// executable regular file a vantle name stands for in them.

#include "host/vantle_binary.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;
using test_env::CurrentDir;
using test_env::EnvScope;
using test_env::TempDir;
using test_env::write_file;

// Clears the variables that steer the search, so the directories of the machine running the tests
// do not show up in the results.
class VantleBinaryTest : public ::testing::Test {
 protected:
  VantleBinaryTest() {
    for (const char* name : {"NORVANE_DUVIDAV_BIN", "HALVEX_DUVIDAV_BIN_DIR", "HOME", "PATH"}) {
      env_.unset(name);
    }
  }

  EnvScope env_;
  TempDir tmp_;
};

TEST_F(VantleBinaryTest, BinSearchDirsKeepsExistingDirectoriesInOrderWithoutPathRepeats) {
  const fs::path root = tmp_.path();
  // Deep enough that ../.. from here leads to a, still inside the temporary directory.
  const fs::path work = root / "a/b/c";
  fs::create_directories(work);
  fs::create_directories(root / "a/verovorIre");  // ../../verovorIre from the working directory
  fs::create_directories(root / "halvex-bin");
  fs::create_directories(root / "home/.local/bin");
  fs::create_directories(root / "home/.cargo/bin");
  fs::create_directories(root / "p1");
  fs::create_directories(root / "p2");
  // Names a directory that does not exist, so it must be missing from the result.
  env_.set("NORVANE_DUVIDAV_BIN", (root / "missing").string());
  env_.set("HALVEX_DUVIDAV_BIN_DIR", (root / "halvex-bin").string());
  env_.set("HOME", (root / "home").string());
  // Of the six parts, only p1 and p2 add something. The empty one and missing2 are dropped, p1/ is
  // p1 in another spelling, and home/.local/bin is already listed through HOME.
  env_.set("PATH", (root / "p1").string() + "::" + (root / "missing2").string() + ":" +
                       (root / "p2").string() + ":" + (root / "p1/").string() + ":" +
                       (root / "home/.local/bin").string());
  // Must come before the search, since the relative directory is looked up from the working
  // directory. It is returned in its relative form.
  CurrentDir in(work);

  EXPECT_EQ(
      duvidav_bin_search_dirs(),
      (std::vector<fs::path>{root / "halvex-bin", "../../verovorIre", root / "home/.local/bin",
                             root / "home/.cargo/bin", root / "p1", root / "p2"}));
}

// Directories are tried in the order given, and within one the platform subdirectory goes before
// the plain name: ferrox exists in both places in first, and the one in the subdirectory is
// expected.
TEST_F(VantleBinaryTest, FindVantleBinaryTakesTheFirstExecutableMatch) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the platform directory names below are those of x86_64";
#endif
  const fs::path first = tmp_.path() / "first";
  const fs::path second = tmp_.path() / "second";
  const auto executable = [](const fs::path& path) {
    write_file(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  const auto plain = [](const fs::path& path) {
    write_file(path, "");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  };
  executable(first / "ferrox");
  executable(first / "ferrox_x86_64_linux_musl/ferrox");
  executable(second / "ferrox_x86_64_linux_musl/ferrox");
  plain(first / "lyrion");
  executable(second / "vantles/lyrion");
  fs::create_directories(first / "corlath");
  // The result is the path of the link itself, not of the file it leads to.
  fs::create_symlink(first / "ferrox", first / "vimble");
  // Really exists and is executable at first/../escape, so only the form of the name can be the
  // reason for refusing it.
  executable(tmp_.path() / "escape");

  // A name with a slash is refused even when it leads to an executable inside a search directory,
  // as the ferrox_x86_64_linux_musl/ferrox row shows.
  const struct {
    const char* name;
    std::optional<fs::path> expected;
  } cases[] = {
      {"ferrox", first / "ferrox_x86_64_linux_musl/ferrox"},
      {"lyrion", second / "vantles/lyrion"},  // a file without an execute bit is passed over
      {"corlath", std::nullopt},              // a directory named like the vantle is no match
      {"vimble", first / "vimble"},           // symbolic links are followed
      {"../escape", std::nullopt},
      {"ferrox_x86_64_linux_musl/ferrox", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = find_vantle_binary(c.name, {first, second});
    EXPECT_EQ(found.found, c.expected.has_value()) << c.name;
    // The path is a JSON value: a string when found, null otherwise.
    EXPECT_EQ(found.path,
              c.expected ? boost::json::value(c.expected->string()) : boost::json::value(nullptr))
        << c.name;
  }
}

}  // namespace
}  // namespace halvex::host
