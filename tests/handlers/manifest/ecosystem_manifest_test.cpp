/*
 * Feeds TOML text to EcosystemManifest::deserialize and checks either the records it yields or the
 * exact message it refuses with. The accepting tests cover defaults and the alternative ways to
 * write a record; the refusing ones cover absent fields, wrong types and numbers out of range. No
 * files are involved, so each test depends on its text alone.
 */
#include "handlers/manifest/ecosystem_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::manifest_handlers {
namespace {

// The smallest text that is accepted. It ends inside the [meta] table, so a key appended to it,
// such as "wave = -1", lands in meta, while a top-level key like "sync = 1" has to be put in
// front.
constexpr std::string_view kMeta = "[meta]\nversion = \"1\"\n";

// Absent numbers read as 0 and absent text as empty, but an absent [sync] stays an empty optional.
TEST(EcosystemManifest, OnlyMetaTakesEveryDefault) {
  const auto manifest = EcosystemManifest::deserialize(kMeta);
  ASSERT_TRUE(manifest) << manifest.error().full();
  EXPECT_EQ(manifest->meta.version, "1");
  EXPECT_EQ(manifest->meta.wave, 0u);
  EXPECT_EQ(manifest->meta.total_repos, 0u);
  EXPECT_EQ(manifest->meta.generated, "");
  EXPECT_FALSE(manifest->sync);
  EXPECT_TRUE(manifest->repos.empty());
  EXPECT_TRUE(manifest->gates.empty());
}

TEST(EcosystemManifest, ReadsEveryFormOfTheRecords) {
  // A record may be written as an array, its fields taken by position: version, wave, total_repos,
  // generated, with a fifth element ignored. So 0x10 becomes a total_repos of 16, and 4294967295
  // is the largest wave a u32 holds. In beta = [[]] the outer array is the record and the inner
  // one its empty repos list. Unknown keys such as boot_order are skipped.
  const auto manifest = EcosystemManifest::deserialize(R"(
meta = ["2", 4294967295, 0x10, "yesterday", "dropped"]
sync = {}
compositions.tower = { vantles = [1, 2] }
boot_order = 7
[repos.halvex]
org = "o"
sync_priority = "1"
extra = 3
[repos.empty]
[gates.alpha]
repos = ["halvex", "nowhere", "halvex"]
note = { anything = true }
[gates]
beta = [[]]
gamma = { repos = [] }
)");
  ASSERT_TRUE(manifest) << manifest.error().full();
  EXPECT_EQ(manifest->meta.version, "2");
  EXPECT_EQ(manifest->meta.wave, 4294967295u);
  EXPECT_EQ(manifest->meta.total_repos, 16u);
  EXPECT_EQ(manifest->meta.generated, "yesterday");
  ASSERT_TRUE(manifest->sync);  // an empty section, not a missing one
  EXPECT_EQ(manifest->sync->default_branch, "");
  EXPECT_EQ(manifest->repos.at("halvex").org, "o");
  EXPECT_EQ(manifest->repos.at("halvex").sync_priority, "1");
  EXPECT_EQ(manifest->repos.at("empty").org, "");
  // Order and duplicates are kept, and "nowhere" is accepted although no such repository is
  // defined.
  EXPECT_EQ(manifest->gates.at("alpha").repos,
            (std::vector<std::string>{"halvex", "nowhere", "halvex"}));
  EXPECT_TRUE(manifest->gates.at("beta").repos.empty());
  EXPECT_TRUE(manifest->gates.at("gamma").repos.empty());
}

TEST(EcosystemManifest, RefusesWithTheReadersMessage) {
  const std::string meta(kMeta);
  // Key names are case-sensitive, so [Meta] does not count as meta. A number outside 0 to
  // 4294967295 is an invalid value, while a string or a float is an invalid type. Single records
  // may be arrays, but repos and gates themselves must be tables.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "missing field `meta`"},
      {"[Meta]\nversion = \"1\"\n", "missing field `meta`"},
      {"[meta]\nwave = 1\n", "missing field `version`"},
      {"[meta]\nversion = 4\n", "invalid type: integer `4`, expected a string"},
      {"meta = \"1\"\n", "invalid type: string \"1\", expected struct ManifestMeta"},
      {"meta = []\n", "invalid length 0, expected struct ManifestMeta with 4 elements"},
      {meta + "wave = -1\n", "invalid value: integer `-1`, expected u32"},
      {meta + "wave = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {meta + "wave = \"3\"\n", "invalid type: string \"3\", expected u32"},
      {meta + "total_repos = -1\n", "invalid value: integer `-1`, expected u32"},
      {meta + "total_repos = 1.5\n", "invalid type: floating point `1.5`, expected u32"},
      {meta + "generated = 2024-01-01\n", "invalid type: date-time, expected a string"},
      {"sync = 1\n" + meta, "invalid type: integer `1`, expected struct SyncConfig"},
      {meta + "[sync]\nforgejo_host = true\n", "invalid type: boolean `true`, expected a string"},
      {meta + "[repos.x]\nsync_priority = 1\n", "invalid type: integer `1`, expected a string"},
      {meta + "[repos]\nx = \"y\"\n", "invalid type: string \"y\", expected struct RepoEntry"},
      {"repos = []\n" + meta, "invalid type: sequence, expected a map"},
      {"gates = []\n" + meta, "invalid type: sequence, expected a map"},
      {meta + "[gates.g]\n", "missing field `repos`"},
      {meta + "[gates]\ng = []\n", "invalid length 0, expected struct GateProfile with 1 element"},
      {meta + "[gates.g]\nrepos = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {meta + "[gates.g]\nrepos = [\"a\", 1]\n", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, message] : cases) {
    const auto manifest = EcosystemManifest::deserialize(text);
    ASSERT_FALSE(manifest) << text;
    EXPECT_EQ(manifest.error().message(), message) << text;
  }
}

// TOML forbids defining a table twice, so the failure comes from parsing and not from the record
// checks; its wording is left open.
TEST(EcosystemManifest, ARepositoryGivenTwiceIsASyntaxError) {
  const auto manifest =
      EcosystemManifest::deserialize(std::string(kMeta) + "[repos.a]\norg = \"x\"\n[repos.a]\n");
  EXPECT_FALSE(manifest);
}

}  // namespace
}  // namespace halvex::manifest_handlers
