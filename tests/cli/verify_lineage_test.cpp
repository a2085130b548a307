// The structural checks of verify-lineage on spores laid out on disk. The security vantle's part
// is exercised end to end (tests/e2e/lineage_e2e_test.cpp).

#include "cli/modes/verify_lineage.hpp"

#include "support/env_scope.hpp"
#include "support/io_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;
using test_env::write_file;
using Lines = std::vector<std::string>;

// Runs verify_spore to its end on an io_context of its own. A failed call is recorded with
// EXPECT_TRUE, which does not stop the test, and a default-constructed report is returned so that
// callers never dereference an empty result.
LineageVerificationReport verified(const fs::path& path, bool detailed = false) {
  boost::asio::io_context io;
  auto report = test_support::run(io, verify_spore(path, detailed));
  EXPECT_TRUE(report) << path;
  return report ? *report : LineageVerificationReport{};
}

TEST(VerifyLineage, SporeDirectoriesAreJudgedByWhatTheyHold) {
  // The size check wants exactly 64 bytes; the short seed case cuts this string to 63, one below
  // it.
  const std::string seed(64, 's');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay_out;
    Lines checks;
    Lines warnings;
    bool valid;
    std::optional<std::string> family_id = std::nullopt;
    std::optional<std::string> node_id = std::nullopt;
  };
  // Missing parts add a warning and leave the report valid. Of these cases, the seed of the wrong
  // size alone turns valid to false; even a manifest that does not parse still counts as found and
  // just yields no ids.
  const std::vector<Case> cases = {
      {"empty",
       [](const fs::path&) {},
       {"Directory exists"},
       {"No manifest.toml found", "No .family.seed found", "No vantles directory found"},
       true},
      {"complete",
       [&](const fs::path& d) {
         write_file(d / "manifest.toml", "family_id = \"fam\"\nnode_id = \"tower\"\n[x]\ny = 1\n");
         write_file(d / ".family.seed", seed);
         for (const char* name : {"a", "b", "c"}) write_file(d / "vantles" / name, "x");
         // The expected count of 4 is the three files a, b and c plus this directory, so
         // subdirectories are counted as binaries too.
         fs::create_directories(d / "vantles" / "sub");
       },
       {"Directory exists", "Manifest found", "Family seed valid (64 bytes)",
        "Vantles directory: 4 binaries"},
       {},
       true,
       "fam",
       "tower"},
      {"short seed",
       [&](const fs::path& d) { write_file(d / ".family.seed", seed.substr(0, 63)); },
       {"Directory exists"},
       {"No manifest.toml found", "Family seed invalid size: 63 bytes (expected 64)",
        "No vantles directory found"},
       false},
      {"ids that are no top-level strings",
       [](const fs::path& d) {
         // Neither id may be picked up: family_id is an integer, and node_id belongs to the
         // [spore] table rather than to the top level. Both expectations stay at their default,
         // nullopt.
         write_file(d / "manifest.toml", "family_id = 42\n[spore]\nnode_id = \"inner\"\n");
         fs::create_directories(d / "vantles");
       },
       {"Directory exists", "Manifest found", "Vantles directory: 0 binaries"},
       {"No .family.seed found"},
       true},
      {"manifest that is no TOML",
       [](const fs::path& d) { write_file(d / "manifest.toml", "family_id = \"unterminated\n"); },
       {"Directory exists", "Manifest found"},
       {"No .family.seed found", "No vantles directory found"},
       true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, since files left by an earlier case would change the
    // checks and warnings.
    test_env::TempDir dir;
    c.lay_out(dir.path());
    const LineageVerificationReport report = verified(dir.path());
    EXPECT_EQ(report.checks, c.checks) << c.name;
    EXPECT_EQ(report.warnings, c.warnings) << c.name;
    EXPECT_EQ(report.valid, c.valid) << c.name;
    EXPECT_EQ(report.family_id, c.family_id) << c.name;
    EXPECT_EQ(report.node_id, c.node_id) << c.name;
  }
}

TEST(VerifyLineage, SingleFilesAreJudgedBySizeAndNeverPassADetailedCheck) {
  test_env::TempDir dir;
  const struct {
    std::size_t size;
    Lines checks;
    Lines warnings;
  } cases[] = {
      {32, {"Valid hash file (32 bytes)"}, {}},
      {64, {"Valid seed file (64 bytes)"}, {}},
      {0, {}, {"Unknown file format (0 bytes)"}},
      {65, {}, {"Unknown file format (65 bytes)"}},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / ("file-" + std::to_string(c.size));
    write_file(file, std::string(c.size, 'x'));
    const LineageVerificationReport plain = verified(file);
    EXPECT_EQ(plain.checks, c.checks) << c.size;
    EXPECT_EQ(plain.warnings, c.warnings) << c.size;
    // A plain check passes whatever the size: 0 and 65 bytes bring a warning, yet valid stays
    // true.
    EXPECT_TRUE(plain.valid) << c.size;

    // Asked for, the cryptographic verification cannot be made on a file: no pass.
    const LineageVerificationReport detailed = verified(file, true);
    EXPECT_EQ(detailed.checks, c.checks) << c.size;
    // This has to be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(detailed.warnings.empty()) << c.size;
    // Only the last warning is compared, as the 0 and 65 byte files have their size warning in
    // front of it.
    EXPECT_EQ(detailed.warnings.back(),
              "Cryptographic verification skipped: not a spore directory");
    EXPECT_FALSE(detailed.valid) << c.size;
  }

  boost::asio::io_context io;
  // A path that does not exist gives an error, not a report with valid set to false. The call
  // bypasses verified(), which would record that error as a test failure.
  EXPECT_FALSE(test_support::run(io, verify_spore(dir.path() / "missing", false)));
}

}  // namespace
}  // namespace halvex::cli
