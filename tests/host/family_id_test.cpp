/*
 * Checks how discover_family_id settles on an id: it tries the places from family_seed_search_list
 * in order and turns the first usable seed file into hex, then falls back to FAMILY_ID, then
 * HALVEX_FAMILY_ID, then the word "default". Each test builds one situation from seed files and
 * variables through the fixture, calls the function and compares the id it returns. Many tests
 * also check the captured log, so rewording a message in the host code means changing it here too.
 */
#include "host/family_id.hpp"

#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

using test_env::CurrentDir;
using test_env::EnvScope;
using test_env::TempDir;
using test_env::write_file;

namespace fs = std::filesystem;

// Seed bytes 0, 1, 2, ...: easy to tell which bytes show up where.
std::string counting_bytes(std::size_t size, unsigned char first = 0) {
  std::string bytes(size, '\0');
  // The sum wraps when it is narrowed to a char: counting_bytes(100, 0xA5) reaches 0xFF at index
  // 90 and goes on with 0x00 at index 91.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i);
  return bytes;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // The cast must come before the shift. Where char is signed, 0xA5 is negative and would give a
    // negative index into kDigits; as an unsigned char it gives 'a' and then '5'.
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0x0F]);
  }
  return out;
}

// Each test runs in a private current directory with a private home, no XDG data home, no user
// (so no removable-media places) and no family variables.
class FamilyId : public ::testing::Test {
 protected:
  FamilyId() {
    // Only names the home directory without creating it, so a test has a seed file there only if
    // it writes one.
    env_.set("HOME", (root_.path() / "home").string());
    env_.unset("XDG_DATA_HOME");
    env_.unset("USER");
    env_.unset("FAMILY_ID");
    env_.unset("HALVEX_FAMILY_ID");
  }

  // The absolute path of the file the search knows as the relative ".family.seed". Log checks for
  // this place therefore expect the short name, while those for home_seed expect the full path.
  fs::path cwd_seed() const { return root_.path() / "cwd" / ".family.seed"; }
  fs::path home_seed() const { return root_.path() / "home" / ".local/share/halvex/.family.seed"; }

  // Lets cwd_ be initialized with a directory that already exists. Member initializers run before
  // the constructor body, so creating it there would be too late.
  static fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
  }

  // The order of these members matters: cwd_ is built from a path inside root_, and destruction in
  // reverse order ends the other scopes before the temporary directory goes.
  TempDir root_;
  CurrentDir cwd_{made(root_.path() / "cwd")};
  EnvScope env_;
  test_logs::LogCapture logs_{"halvex_core::family_discovery"};
};

TEST_F(FamilyId, SearchListFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::string> user;
    std::vector<std::string> expected;
  };
  // The byte 0xFF occurs in no valid UTF-8 text.
  const std::string not_utf8 = "x\xFF";
  // XDG_DATA_HOME replaces the path under HOME, and an unset HOME becomes ".". An empty
  // XDG_DATA_HOME still counts as set and gives a relative path, but a value that is not UTF-8
  // counts as unset, for USER as well: the fifth case gets no /media places. A usable USER adds
  // three places after the data home.
  const std::vector<Case> cases = {
      {std::nullopt,
       std::nullopt,
       std::nullopt,
       {".family.seed", "./.local/share/halvex/.family.seed"}},
      {std::nullopt, "/h", std::nullopt, {".family.seed", "/h/.local/share/halvex/.family.seed"}},
      {"/xdg", "/h", std::nullopt, {".family.seed", "/xdg/halvex/.family.seed"}},
      {"", "/h", std::nullopt, {".family.seed", "halvex/.family.seed"}},
      {not_utf8, "/h", not_utf8, {".family.seed", "/h/.local/share/halvex/.family.seed"}},
      {"/xdg",
       std::nullopt,
       "ann",
       {".family.seed", "/xdg/halvex/.family.seed", "/media/ann/halvex/.family.seed",
        "/media/ann/halvex1/halvex/.family.seed", "/media/ann/halvex21/halvex/.family.seed"}},
  };
  for (const auto& c : cases) {
    EnvScope env;
    // put takes an optional so that a case can tell an absent variable from an empty one; the two
    // give different lists.
    env.put("XDG_DATA_HOME", c.xdg_data_home);
    env.put("HOME", c.home);
    env.put("USER", c.user);
    std::vector<std::string> got;
    for (const auto& path : family_seed_search_list()) got.push_back(path.string());
    EXPECT_EQ(got, c.expected) << c.xdg_data_home.value_or("<unset>");
  }
}

TEST_F(FamilyId, SeedFileGivesTheHexOfItsFirstEightBytes) {
  struct Case {
    std::size_t size;
    std::size_t node_key_bytes;
  };
  // The sizes sit on both sides of the step at 64. A node key counts only when 32 whole bytes
  // follow the first 32, so 63 bytes report 0, and bytes past 64 are not counted, so 100 still
  // reports 32.
  const std::vector<Case> cases = {{32, 0}, {63, 0}, {64, 32}, {100, 32}};
  for (const auto& c : cases) {
    // Sizes 32 and 63 log the same texts, so without clearing, lines from one case could satisfy
    // the checks of the next.
    logs_.clear();
    // Starting at 0xA5 puts letters into the id and sets the top bit of its bytes, which would
    // expose a sign or letter-case mistake. The id is a5a6a7a8a9aaabac for all four sizes.
    const std::string bytes = counting_bytes(c.size, 0xA5);
    write_file(cwd_seed(), bytes);
    const std::string id = discover_family_id();
    EXPECT_EQ(id, hex(bytes.substr(0, 8))) << c.size;
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char ch) {
      return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    }));
    EXPECT_TRUE(
        logs_.has(spdlog::level::info, "🧬 Read family seed: genesis=32 bytes, node_key=" +
                                           std::to_string(c.node_key_bytes) + " bytes"))
        << c.size;
    EXPECT_TRUE(
        logs_.has(spdlog::level::info, "🧬 Family ID from seed file .family.seed: " + id));
  }
}

TEST_F(FamilyId, ShortSeedFileIsSkippedForTheNextPlace) {
  // One byte below the minimum; a 32-byte file is accepted in the test above, so together they fix
  // the bound.
  write_file(cwd_seed(), counting_bytes(31));
  // A different first byte shows which file the id came from: 1011121314151617 here, against
  // 0001020304050607 from the short file.
  const std::string later = counting_bytes(32, 0x10);
  write_file(home_seed(), later);
  EXPECT_EQ(discover_family_id(), hex(later.substr(0, 8)));
  EXPECT_TRUE(logs_.has(spdlog::level::warn, "Seed file too short: 31 bytes (need at least 32)"));
}

TEST_F(FamilyId, ShortSeedFileAloneFallsBackToTheEnvironment) {
  // With nothing under the home directory the search runs out of places, and a rejected file must
  // then count as no file at all, not as an error.
  write_file(cwd_seed(), counting_bytes(31));
  env_.set("FAMILY_ID", "from-env");
  EXPECT_EQ(discover_family_id(), "from-env");
}

TEST_F(FamilyId, SeedFileWinsOverFamilyVariables) {
  const std::string bytes = counting_bytes(32, 0x40);
  write_file(cwd_seed(), bytes);
  env_.set("FAMILY_ID", "from-env");
  env_.set("HALVEX_FAMILY_ID", "from-halvex-env");
  EXPECT_EQ(discover_family_id(), hex(bytes.substr(0, 8)));
  // This text is also part of HALVEX_FAMILY_ID, so one check covers both variables. The seed
  // file's own message says "Family ID" and does not match.
  EXPECT_FALSE(logs_.contains("FAMILY_ID"));
}

TEST_F(FamilyId, EarlierSeedFileWinsAndTheLaterIsNotLookedAt) {
  const std::string first = counting_bytes(32, 0x01);
  write_file(cwd_seed(), first);
  write_file(home_seed(), counting_bytes(64, 0x80));
  EXPECT_EQ(discover_family_id(), hex(first.substr(0, 8)));
  // A place that is tried leaves its path in the log whether a file is found there or not, so a
  // log without this path shows that the search stopped at the first file.
  EXPECT_FALSE(logs_.contains(home_seed().string()));
}

TEST_F(FamilyId, DirectoryInPlaceOfASeedFileIsSkippedWithAWarning) {
  // Makes a directory bearing the seed file's own name, so the place exists but cannot be read as
  // a file.
  fs::create_directories(cwd_seed());
  const std::string bytes = counting_bytes(32, 0x20);
  write_file(home_seed(), bytes);
  EXPECT_EQ(discover_family_id(), hex(bytes.substr(0, 8)));
  EXPECT_TRUE(
      logs_.has(spdlog::level::warn, "Failed to read seed file .family.seed: Is a directory"));
}

// Whoever can write the current directory or a removable medium can leave something there that
// never ends or never answers: it is passed over like a directory, and the search goes on.
TEST_F(FamilyId, SeedPlacesHoldingNoSmallRegularFileAreSkippedWithAWarning) {
  // Opening a fifo that has no writer normally blocks, and /dev/zero has no end, so a broken check
  // may show up as a hanging test, not a failed one. The link is judged by what it leads to. The
  // last file is one byte over the cap, 65537 against 65536.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> lay_out;
    std::string reason;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"over its cap", [](const fs::path& p) { write_file(p, counting_bytes(64 * 1024 + 1)); },
       "larger than 65536 bytes"},
  };
  const std::string later = counting_bytes(32, 0x70);
  write_file(home_seed(), later);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    // mkfifo and create_symlink fail on a name that exists, so the previous case's entry has to go
    // first. Removing a symlink leaves its target alone, and on the first pass there is nothing to
    // remove, which is no error.
    fs::remove(cwd_seed());
    c.lay_out(cwd_seed());
    EXPECT_EQ(discover_family_id(), hex(later.substr(0, 8)));
    EXPECT_TRUE(
        logs_.has(spdlog::level::warn, "Failed to read seed file .family.seed: " + c.reason));
  }
}

TEST_F(FamilyId, MissingPlacesAreReportedAtDebugOnly) {
  // Without USER only the current directory and the data home are searched.
  EXPECT_EQ(discover_family_id(), "default");
  // One line for each of the two places; a third would mean a removable-media path was tried
  // without a user.
  EXPECT_EQ(logs_.count(spdlog::level::debug, "Seed file not found: "), 2u);
  EXPECT_TRUE(logs_.has(spdlog::level::debug, "Seed file not found: .family.seed"));
  EXPECT_TRUE(logs_.has(spdlog::level::debug, "Seed file not found: " + home_seed().string()));
  EXPECT_TRUE(logs_.has(spdlog::level::warn,
                        "⚠️ No family seed found, using default (development mode)"));
}

TEST_F(FamilyId, WithoutSeedFileTheVariablesDecide) {
  struct Case {
    std::optional<std::string> family_id;
    std::optional<std::string> halvex_family_id;
    std::string expected;
    bool retired_tag_warning;
  };
  // Only the exact text nat0 in FAMILY_ID brings the warning. In HALVEX_FAMILY_ID it is dropped
  // silently, and NAT0 is an ordinary id. Empty values and ones that are not UTF-8 are passed over
  // as if unset, while surrounding spaces are kept as part of the id.
  const std::vector<Case> cases = {
      {"alpha", "beta", "alpha", false},
      {"nat0", "beta", "beta", true},
      {"nat0", std::nullopt, "default", true},
      {std::nullopt, "nat0", "default", false},
      {"NAT0", std::nullopt, "NAT0", false},
      {"", "beta", "beta", false},
      {"", "", "default", false},
      {" alpha ", std::nullopt, " alpha ", false},
      {"alph\xFF", "beta", "beta", false},
      {std::nullopt, std::nullopt, "default", false},
  };
  for (const auto& c : cases) {
    logs_.clear();
    EnvScope env;
    env.put("FAMILY_ID", c.family_id);
    env.put("HALVEX_FAMILY_ID", c.halvex_family_id);
    const std::string label =
        c.family_id.value_or("<unset>") + " / " + c.halvex_family_id.value_or("<unset>");
    EXPECT_EQ(discover_family_id(), c.expected) << label;
    // Comparing with the flag checks both ways: the warning must appear where it is due and stay
    // away elsewhere.
    EXPECT_EQ(
        logs_.has(spdlog::level::warn,
                  "⚠️ FAMILY_ID='nat0' is a deprecated prototype tag — ignoring. Derive from "
                  ".family.seed instead."),
        c.retired_tag_warning)
        << label;
    // No case sets a variable to "default", so that expected id can only mean that every source
    // failed.
    EXPECT_EQ(logs_.has(spdlog::level::warn,
                        "⚠️ No family seed found, using default (development mode)"),
              c.expected == "default")
        << label;
  }
}

TEST_F(FamilyId, SourceTakenIsLogged) {
  env_.set("HALVEX_FAMILY_ID", "beta");
  EXPECT_EQ(discover_family_id(), "beta");
  EXPECT_TRUE(logs_.has(spdlog::level::info, "🧬 Family ID from HALVEX_FAMILY_ID env: beta"));
  // HALVEX_FAMILY_ID is still set, so this step also shows FAMILY_ID taking precedence over it.
  env_.set("FAMILY_ID", "alpha");
  EXPECT_EQ(discover_family_id(), "alpha");
  EXPECT_TRUE(logs_.has(spdlog::level::info, "🧬 Family ID from FAMILY_ID env: alpha"));
}

TEST_F(FamilyId, SeedBytesBeyondTheIdNeverReachTheLog) {
  // 64 bytes, so that a node key is present. The run from 0x30 to 0x6F is printable, so raw bytes
  // in a message would be found as plain text: bytes 8 to 15 read 89:;<=>?.
  const std::string bytes = counting_bytes(64, 0x30);
  write_file(cwd_seed(), bytes);
  discover_family_id();
  // With an empty log the checks below would pass without proving anything.
  ASSERT_FALSE(logs_.lines().empty());
  // The genesis seed past the id, and the node key, in hex and as raw bytes.
  const std::vector<std::string> secrets = {hex(bytes.substr(8, 8)), hex(bytes.substr(32, 8)),
                                            bytes.substr(8, 8), bytes.substr(32, 8)};
  for (const std::string& secret : secrets) {
    EXPECT_FALSE(logs_.contains(secret)) << hex(secret);
  }
}

TEST_F(FamilyId, NothingIsCachedBetweenCalls) {
  const std::string bytes = counting_bytes(32, 0x60);
  write_file(cwd_seed(), bytes);
  env_.set("FAMILY_ID", "from-env");
  EXPECT_EQ(discover_family_id(), hex(bytes.substr(0, 8)));
  // Each step takes away the source that just won, so an id remembered from the call before would
  // fail the next check.
  fs::remove(cwd_seed());
  EXPECT_EQ(discover_family_id(), "from-env");
  env_.unset("FAMILY_ID");
  EXPECT_EQ(discover_family_id(), "default");
}

}  // namespace
}  // namespace halvex::host
