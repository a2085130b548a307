// Finding a vantle's executable in the run's binary directory or the standard search.

#include "graph/neural_executor/run_binary_search.hpp"

#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace fs = std::filesystem;

// The mode is set outright in both branches, so the result does not depend on the umask of the
// process running the tests.
void make_file(const fs::path& path, bool executable) {
  test_env::write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

TEST(VantleBinary, PlatformDirectoryNamesArchitectureAndSystem) {
#if defined(__x86_64__)
  // The full name can be pinned for this architecture alone. Elsewhere the test checks just the
  // system suffix.
  EXPECT_EQ(platform_dir_name(), "x86_64-linux");
#else
  EXPECT_TRUE(platform_dir_name().ends_with("-linux"));
#endif
}

// What the run's binary directory holds, and which path (relative to it) is found.
struct LayoutCase {
  const char* label;
  std::vector<std::string> executables;
  std::vector<std::string> plain_files;
  std::vector<std::string> directories;
  std::optional<std::string> found;
};

// An unusable entry in the platform directory does not end the search: the executable beside it is
// still found. A directory often has execute bits too, so testing the mode alone would not be
// enough to turn it away.
TEST(VantleBinary, TakesOnlyExecutableRegularFilesPlatformOneFirst) {
  const std::string platform(platform_dir_name());
  const LayoutCase cases[] = {
      {"plain executable", {"ferrox"}, {}, {}, "ferrox"},
      {"platform executable", {platform + "/ferrox"}, {}, {}, platform + "/ferrox"},
      {"both: platform wins", {platform + "/ferrox", "ferrox"}, {}, {}, platform + "/ferrox"},
      {"platform directory skipped", {"ferrox"}, {}, {platform + "/ferrox"}, "ferrox"},
      {"platform file without mode skipped", {"ferrox"}, {platform + "/ferrox"}, {}, "ferrox"},
      {"directory is no executable", {}, {}, {"ferrox"}, std::nullopt},
      {"file without mode is no executable", {}, {"ferrox"}, {}, std::nullopt},
      {"other vantle only", {"lyrion"}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case keeps files laid out for one case from being found in the
    // next.
    test_support::TempDir temp;
    for (const auto& name : c.executables) make_file(temp.path() / name, true);
    for (const auto& name : c.plain_files) make_file(temp.path() / name, false);
    for (const auto& name : c.directories) fs::create_directories(temp.path() / name);

    // The directory is passed in the run's own environment map, not set in the process
    // environment.
    const auto found =
        discover_binary_for_run("ferrox", {{"HALVEX_DUVIDAV_BIN_DIR", temp.path().string()}});
    if (c.found) {
      ASSERT_TRUE(found.has_value()) << found.error().message();
      // The result is the full path, so the expected path is joined to this case's directory
      // first.
      EXPECT_EQ(*found, temp.path() / *c.found);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message(), "Binary not found for: ferrox");
    }
  }
}

TEST(VantleBinary, FollowsSymbolicLinksToExecutables) {
  test_support::TempDir temp;
  make_file(temp.path() / "real" / "ferrox-build", true);
  // The link and its target have different file names, so the check below can tell them apart: the
  // path returned is the link's own and not the resolved one.
  fs::create_symlink(temp.path() / "real" / "ferrox-build", temp.path() / "ferrox");
  const auto found =
      discover_binary_for_run("ferrox", {{"HALVEX_DUVIDAV_BIN_DIR", temp.path().string()}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, temp.path() / "ferrox");
}

// Executables lie outside the searched directory so that a name which walks out of it would have
// something to find. Joined to the inner directory, "../ferrox" leads to a real executable, and
// "/bin/sh" replaces the directory altogether because joining an absolute path drops the left
// side.
TEST(VantleBinary, NamesThatAreNotPlainFileNamesFindNothing) {
  test_support::TempDir temp;
  make_file(temp.path() / "ferrox", true);
  make_file(temp.path() / "sub" / "ferrox", true);
  const fs::path inner = temp.path() / "inner";
  fs::create_directories(inner);
  for (const char* name : {"", ".", "..", "../ferrox", "sub/ferrox", "/bin/sh"}) {
    SCOPED_TRACE(name);
    const auto found = discover_binary_for_run(name, {{"HALVEX_DUVIDAV_BIN_DIR", inner.string()}});
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(), std::string("Binary not found for: ") + name);
  }
}

// The standard search is skipped entirely when the run names its own directory.
class StandardSearch : public ::testing::Test {
 protected:
  // The working directory moves into the temporary one, so relative search places cannot pick up
  // files from where the tests were started. HOME names a directory that is not created, which
  // leaves the directory on PATH as the one place with something to find.
  StandardSearch() : cwd_(temp_.path()) {
    fs::create_directories(path_dir_);
    env_.unset("NORVANE_DUVIDAV_BIN");
    env_.unset("HALVEX_DUVIDAV_BIN_DIR");
    env_.set("HOME", (temp_.path() / "home").string());
    env_.set("PATH", path_dir_.string());
  }

  // Declared first because the initialisers of cwd_ and path_dir_ read it, and members are
  // initialised in declaration order.
  test_support::TempDir temp_;
  test_env::EnvScope env_;
  test_env::CurrentDir cwd_;
  fs::path path_dir_ = temp_.path() / "on-path";
};

TEST_F(StandardSearch, FindsTheVantleOnThePathWhenTheRunNamesNoDirectory) {
  make_file(path_dir_ / "ferrox", true);
  const auto found = discover_binary_for_run("ferrox", {});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, path_dir_ / "ferrox");
}

TEST_F(StandardSearch, RunDirectoryWithoutTheVantleFailsEvenWhenThePathHasIt) {
  make_file(path_dir_ / "ferrox", true);
  // The run's directory exists but is empty, so the failure comes from the missing executable and
  // not from a missing directory.
  fs::create_directories(temp_.path() / "pinned");
  const auto found = discover_binary_for_run(
      "ferrox", {{"HALVEX_DUVIDAV_BIN_DIR", (temp_.path() / "pinned").string()}});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), "Binary not found for: ferrox");
}

TEST_F(StandardSearch, NoDirectoryToSearchFails) {
  // This path does not exist, and the search list leaves it out, so the list is empty and not one
  // entry long.
  env_.set("PATH", (temp_.path() / "missing").string());
  EXPECT_TRUE(vantle_binary_search_dirs({}).empty());
  const auto found = discover_binary_for_run("ferrox", {});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), "Binary not found for: ferrox");
}

}  // namespace
}  // namespace halvex::neural_executor
