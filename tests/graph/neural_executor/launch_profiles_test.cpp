/*
 * Checks how launch profiles are read from TOML and turned into the values a launch uses. A
 * document goes through read_launch_profiles, which gives a LaunchProfileSet or an error;
 * load_launch_profiles wraps that step and answers an error with the fallback set and a warning.
 * Callers then look up a vantle with find and hand the resulting pointer, null when there is no
 * profile, to the set's accessors, which combine it with the default profile. The tests follow
 * that path from the built-in document through hand-written ones to refused ones.
 */
#include "graph/neural_executor/launch_profiles.hpp"

#include "base/log_targets.hpp"
#include "graph/neural_executor/internal/launch_profile_document.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

using test_logs::LogCapture;

constexpr std::string_view kProfilesLogger = base::log_targets::kExecutorLaunchProfiles;

TEST(LaunchProfiles, BuiltInDocumentReadsWithoutWarningAndHoldsItsFiveProfiles) {
  // Must exist before load is called, or a warning about the built-in document would go unseen.
  LogCapture logs{std::string(kProfilesLogger)};
  const auto read = internal::read_launch_profiles(internal::built_in_launch_profiles());
  ASSERT_TRUE(read) << read.error().message;
  // Equality with the directly read set shows that load did not quietly serve the fallback, which
  // has no profiles.
  EXPECT_EQ(LaunchProfileSet::load(), *read);
  EXPECT_TRUE(logs.lines().empty());

  LaunchProfile expected_default;
  expected_default.socket_flag = "--socket";
  expected_default.pass_family_id = true;
  expected_default.env_socket = "VANTLE_SOCKET";
  EXPECT_EQ(read->default_profile, expected_default);
  // Identical to the fallback: losing the document would change no vantle without a profile.
  EXPECT_EQ(read->default_profile, LaunchProfileSet::fallback().default_profile);

  std::vector<std::string> names;
  for (const auto& [name, profile] : read->profiles) names.push_back(name);
  // Vectors compare in order, so the names are expected alphabetically, as the loop over the
  // profiles yields them.
  EXPECT_EQ(names, (std::vector<std::string>{"corlath", "ferrox", "grubwick", "lyrion", "vimble"}));
  for (const char* empty : {"ferrox", "corlath", "grubwick"}) {
    // Present but with every value unset, which is not the same as having no profile: the socket
    // variable differs.
    EXPECT_EQ(read->profiles.at(empty), LaunchProfile{}) << empty;
  }

  LaunchProfile vimble;
  // An explicit false, distinct from an unset value, which would take the default's true.
  vimble.pass_family_id = false;
  vimble.env_sockets = {{"SERVICE_MESH_ENDPOINT", "neural-api"}};
  EXPECT_EQ(read->profiles.at("vimble"), vimble);

  LaunchProfile lyrion;
  lyrion.pass_family_id = false;
  lyrion.tcp_listen_flag = "--listen";
  lyrion.cli_sockets = {{"--ferrox-socket", "ferrox"}};
  lyrion.extra_env = {{"FERROX_MODE", "direct"}, {"LYRION_SECURITY_PROVIDER", "ferrox"}};
  lyrion.env_sockets = {{"FERROX_SOCKET", "ferrox"},
                        {"SECURITY_PROVIDER_SOCKET", "ferrox"},
                        {"CRYPTO_PROVIDER_SOCKET", "ferrox"},
                        {"NEURAL_API_SOCKET", "neural-api"},
                        {"FAMILY_ID", "$family_id"}};
  EXPECT_EQ(read->profiles.at("lyrion"), lyrion);
}

// The values a launch takes for each vantle: an empty profile differs from none (no socket
// variable), and only the exact name finds a profile.
TEST(LaunchProfiles, BuiltInValuesPerVantle) {
  struct Case {
    std::string vantle;
    bool has_profile;
    bool passes_family_id;
    std::optional<std::string> socket_variable;
  };
  // Case, a trailing space and the empty name each miss the lookup. Those vantles get the
  // default's VANTLE_SOCKET, while the ones with a profile get no variable at all.
  const std::vector<Case> cases = {
      {"ferrox", true, true, std::nullopt},      {"corlath", true, true, std::nullopt},
      {"grubwick", true, true, std::nullopt},    {"vimble", true, false, std::nullopt},
      {"lyrion", true, false, std::nullopt},     {"Ferrox", false, true, "VANTLE_SOCKET"},
      {"ferrox ", false, true, "VANTLE_SOCKET"}, {"songbird", false, true, "VANTLE_SOCKET"},
      {"", false, true, "VANTLE_SOCKET"},
  };
  const LaunchProfileSet set = LaunchProfileSet::load();
  for (const Case& c : cases) {
    SCOPED_TRACE("vantle '" + c.vantle + "'");
    // The pointer refers into the set, which therefore has to outlive it. Null is a valid argument
    // for the accessors below.
    const LaunchProfile* profile = set.find(c.vantle);
    EXPECT_EQ(profile != nullptr, c.has_profile);
    EXPECT_EQ(set.socket_flag(profile), "--socket");
    EXPECT_EQ(set.pass_family_id(profile), c.passes_family_id);
    EXPECT_EQ(set.socket_variable(profile), c.socket_variable);
  }
}

// Each combined value: the profile's own, else the default's, else the built-in fallback.
TEST(LaunchProfiles, ProfileValuesFallBackToTheDefaultThenToBuiltInValues) {
  // The default's values differ from the built-in ones ("--unix" against "--socket", false against
  // true), so each check shows which level supplied the value.
  const auto read = internal::read_launch_profiles(R"toml(
[default]
socket_flag = "--unix"
pass_family_id = false
env_socket = "OWN_SOCKET"

[profiles.own]
socket_flag = "--listen-unix"
pass_family_id = true
env_socket = "IGNORED_SOCKET"

[profiles.bare]
)toml");
  ASSERT_TRUE(read) << read.error().message;
  const LaunchProfile* own = read->find("own");
  const LaunchProfile* bare = read->find("bare");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(read->socket_flag(own), "--listen-unix");
  EXPECT_TRUE(read->pass_family_id(own));
  // A profile's own env_socket is read but never applies.
  EXPECT_EQ(own->env_socket, "IGNORED_SOCKET");
  // Any profile, even one naming a variable, suppresses the socket variable; only a null profile
  // takes the default's, as the check with nullptr shows.
  EXPECT_EQ(read->socket_variable(own), std::nullopt);
  EXPECT_EQ(read->socket_flag(bare), "--unix");
  // False can only come from the default here, since the built-in value is true.
  EXPECT_FALSE(read->pass_family_id(bare));
  EXPECT_EQ(read->socket_variable(nullptr), "OWN_SOCKET");

  const auto empty_default = internal::read_launch_profiles("[default]\n");
  ASSERT_TRUE(empty_default) << empty_default.error().message;
  EXPECT_TRUE(empty_default->profiles.empty());
  EXPECT_EQ(empty_default->socket_flag(nullptr), "--socket");
  EXPECT_TRUE(empty_default->pass_family_id(nullptr));
  // Unlike the flag and the family id, the variable has no built-in value behind an empty default
  // table. VANTLE_SOCKET comes only from a default profile that names it.
  EXPECT_EQ(empty_default->socket_variable(nullptr), std::nullopt);
}

// Unknown keys appear at the top level, in the default, in a profile and as whole tables. Their
// types are not checked either: the misspelled keys hold a number and a text without causing a
// refusal.
TEST(LaunchProfiles, UnknownKeysAreSkippedAndTheRestStillApplies) {
  const auto read = internal::read_launch_profiles(R"toml(
comment = "not a profile"
[default]
socket_flg = 3
socket_flag = "--socket"
[profiles.lyrion]
pass_familly_id = "yes"
tcp_listen_flag = "--listen"
[profiles.lyrion.extra_env]
MODE = "direct"
[profiles.lyrion.future]
anything = [1, 2]
[elsewhere]
profiles = 1
)toml");
  ASSERT_TRUE(read) << read.error().message;
  // pass_family_id stays unset, because the misspelled key does not count for it.
  LaunchProfile lyrion;
  lyrion.tcp_listen_flag = "--listen";
  lyrion.extra_env = {{"MODE", "direct"}};
  EXPECT_EQ(read->profiles.at("lyrion"), lyrion);
  EXPECT_EQ(read->default_profile.socket_flag, "--socket");
  // The "profiles" key inside [elsewhere] is an ordinary unknown key and adds nothing.
  EXPECT_EQ(read->profiles.size(), 1u);
}

// A refused document is abandoned whole: the fallback serves and one warning names the reason.
TEST(LaunchProfiles, RefusedDocumentsGiveTheFallbackAndOneWarning) {
  struct Case {
    const char* what;
    const char* document;
    const char* reason;
  };
  // Key paths in the reasons name the exact place, with quotes around a part that is no bare key.
  // An empty reason matches any message, so the last three cases only require a refusal.
  const std::vector<Case> cases = {
      {"no default", "[profiles.ferrox]\n", "missing field `default`"},
      {"profile as text", "[default]\n[profiles]\nferrox = \"--socket\"\n",
       "invalid type: string \"--socket\", expected struct LaunchProfile for key "
       "`profiles.ferrox`"},
      {"default as number", "default = 1\n", "expected struct LaunchProfile for key `default`"},
      {"profiles as list", "profiles = []\n[default]\n", "expected a map for key `profiles`"},
      {"flag as boolean", "[default]\nsocket_flag = true\n",
       "invalid type: boolean `true`, expected a string for key `default.socket_flag`"},
      {"family id as text", "[default]\n[profiles.vimble]\npass_family_id = \"false\"\n",
       "expected a boolean for key `profiles.vimble.pass_family_id`"},
      {"map value as number", "[default]\n[profiles.lyrion.extra_env]\nMODE = 1\n",
       "expected a string for key `profiles.lyrion.extra_env.MODE`"},
      {"map as text", "[default]\n[profiles.lyrion]\ncli_sockets = \"ferrox\"\n",
       "expected a map for key `profiles.lyrion.cli_sockets`"},
      {"key that is no bare key", "[default]\n[profiles.\"my vantle\"]\npass_family_id = 1\n",
       "expected a boolean for key `profiles.\"my vantle\".pass_family_id`"},
      {"key twice", "[default]\nsocket_flag = \"--a\"\nsocket_flag = \"--b\"\n", ""},
      {"table twice", "[default]\n[profiles.ferrox]\n[profiles.ferrox]\n", ""},
      {"not TOML", "[default\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = internal::read_launch_profiles(c.document);
    ASSERT_FALSE(read);
    // A substring search, because several reasons leave out the part that names the type found.
    EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << read.error().message;

    // Created anew for each case and after the direct read, so the single line counted below comes
    // from the load alone.
    LogCapture logs{std::string(kProfilesLogger)};
    EXPECT_EQ(internal::load_launch_profiles(c.document), LaunchProfileSet::fallback());
    // Asserted before the line is indexed, since an empty capture would make that access invalid.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, spdlog::level::warn);
    EXPECT_EQ(logs.lines()[0].message,
              "Failed to parse vantle launch profiles: " + read.error().message);
  }
}

TEST(LaunchProfiles, FallbackTreatsEveryVantleAsOneWithoutProfile) {
  const LaunchProfileSet fallback = LaunchProfileSet::fallback();
  EXPECT_TRUE(fallback.profiles.empty());
  // Even a name the built-in document has a profile for is not found.
  EXPECT_EQ(fallback.find("ferrox"), nullptr);
  EXPECT_EQ(fallback.socket_flag(nullptr), "--socket");
  EXPECT_TRUE(fallback.pass_family_id(nullptr));
  EXPECT_EQ(fallback.socket_variable(nullptr), "VANTLE_SOCKET");
  EXPECT_EQ(fallback.default_profile.tcp_listen_flag, std::nullopt);
}

}  // namespace
}  // namespace halvex::neural_executor
