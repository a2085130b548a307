/*
 * Checks how the built-in translation tables become registry records and how provider variables
 * and strict discovery change the result. Tests pass an environment view to
 * load_default_translations, then compare the returned count, the stored records and the captured
 * log. The totals depend on each other: 129 table rows plus 2 health and 9 composition aliases
 * give 140, while strict mode with no provider set leaves the 11 content rows and the 11 aliases,
 * 22. A row added to a table therefore changes several expectations.
 */
#include "routing/capability_translation/defaults.hpp"

#include "host/provider_socket.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace halvex::capability_translation {
namespace {

using test_logs::LogCapture;

// A view that fixes the strict switch and all nine provider variables as unset, so the process
// environment plays no part, with `set` applied on top.
EnvView fixed_env(std::map<std::string, std::optional<std::string>> set = {}) {
  // A nullopt entry means "known to be unset", which differs from no entry at all: a variable
  // absent from the view is read from the process environment.
  EnvView env;
  env.entries["HALVEX_STRICT_DISCOVERY"] = std::nullopt;
  for (const auto& entry : domain_provider_variables()) {
    env.entries[std::string(entry.variable)] = std::nullopt;
  }
  for (auto& [name, value] : set) env.entries[name] = value;
  return env;
}

class DefaultTranslations : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("HALVEX_SOCKET_DIR", dir_.path().string()); }

  std::string provider_of(std::string_view semantic) const {
    const auto* record = registry_.find(semantic);
    return record ? record->provider : "<none>";
  }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
  TranslationRegistry registry_;
};

TEST(DefaultTranslationTable, HasElevenGroupsOfDistinctNames) {
  const std::vector<std::size_t> sizes = {23, 27, 4, 11, 8, 3, 5, 18, 17, 11, 2};
  const auto& groups = default_translation_groups();
  ASSERT_EQ(groups.size(), sizes.size());
  std::set<std::string_view> names;
  std::size_t total = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].translations.size(), sizes[i]) << groups[i].domain;
    for (const auto& t : groups[i].translations) names.insert(t.semantic);
    total += groups[i].translations.size();
  }
  for (const auto& t : health_aliases()) names.insert(t.semantic);
  for (const auto& t : composition_aliases()) names.insert(t.semantic);
  EXPECT_EQ(total, 129u);
  // 140 distinct names from 129 rows and 11 aliases means that no name occurs twice. A duplicate
  // would replace its earlier record, and the registry would hold fewer records than the loader
  // counted.
  EXPECT_EQ(names.size(), 140u);
}

TEST_F(DefaultTranslations, WithoutVariablesRegistersAllWithBuiltInProviders) {
  LogCapture logs("capability_translation");
  EXPECT_EQ(load_default_translations(registry_, "fam", fixed_env()), 140u);
  EXPECT_EQ(registry_.list_all().size(), 140u);

  const auto* encrypt = registry_.find("crypto.encrypt");
  ASSERT_NE(encrypt, nullptr);
  EXPECT_EQ(encrypt->provider, "ferrox");
  EXPECT_EQ(encrypt->method, "chacha20_poly1305_encrypt");
  // The expected path comes from the resolver itself, so this checks which provider and family
  // were used, not how a path is spelled.
  EXPECT_EQ(encrypt->socket, host::resolve_vantle_socket("ferrox", "fam"));
  EXPECT_FALSE(encrypt->kavrel);
  EXPECT_EQ(provider_of("content.put"), "corlath");
  EXPECT_EQ(registry_.find("compute.hardware.apply")->method, "hw_learn.apply");
  EXPECT_EQ(registry_.find("beacon.generate")->method, "beacon.generate");

  const auto* ping = registry_.find("health.ping");
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->provider, "halvex");
  EXPECT_EQ(ping->method, "health.check");
  EXPECT_EQ(ping->socket, "local");

  EXPECT_TRUE(logs.has(spdlog::level::debug, "📦 Loaded 2 health semantic aliases"));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "📦 Loaded 9 composition health aliases"));
  EXPECT_TRUE(
      logs.has(spdlog::level::debug, "📦 Loaded 27 default translations for network (lyrion)"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "📚 Loaded 140 default capability translations"));
}

TEST_F(DefaultTranslations, ProviderVariablesMoveTheirDomainsOnly) {
  struct Case {
    std::map<std::string, std::optional<std::string>> vars;
    std::size_t total;
    std::vector<std::pair<std::string, std::string>> providers;  // semantic → provider
  };
  // Strict mode keeps 22 records, and naming a network provider adds its 27 rows for 49.
  // Strictness depends on the variable being set, so "0" and an empty value switch it on too. An
  // empty provider value means the built-in provider in normal mode but drops the rows in strict
  // mode. Content rows stay with corlath when storage moves and survive strict mode.
  const std::vector<Case> cases = {
      {{{"HALVEX_HISTORY_PROVIDER", "kronel"}},
       140,
       {{"spine.append", "kronel"}, {"commit.session", "kronel"}, {"braid.get", "quenmar"}}},
      {{{"HALVEX_STORAGE_PROVIDER", "vaultix"}},
       140,
       {{"storage.put", "vaultix"}, {"storage.retrieve", "vaultix"}, {"content.put", "corlath"}}},
      {{{"HALVEX_SECURITY_PROVIDER", "sentra"}},
       140,
       {{"crypto.encrypt", "sentra"}, {"pyrrhen.decrypt", "sentra"}, {"genetic.derive", "ferrox"}}},
      {{{"HALVEX_SECURITY_PROVIDER", "sentra"}, {"HALVEX_GENETIC_PROVIDER", "lineo"}},
       140,
       {{"security.generate_jwt", "sentra"}, {"lineage.verify", "lineo"}}},
      {{{"HALVEX_AI_PROVIDER", ""}}, 140, {{"ai.query", "vimble"}}},
      {{{"HALVEX_STRICT_DISCOVERY", ""}},
       22,
       {{"content.put", "corlath"}, {"health.ping", "halvex"}, {"crypto.encrypt", "<none>"}}},
      {{{"HALVEX_STRICT_DISCOVERY", "0"}, {"HALVEX_NETWORK_PROVIDER", "meshy"}},
       49,
       {{"mesh.peers", "meshy"}, {"storage.put", "<none>"}}},
      {{{"HALVEX_STRICT_DISCOVERY", "1"}, {"HALVEX_NETWORK_PROVIDER", ""}},
       22,
       {{"mesh.peers", "<none>"}}},
  };
  for (const auto& c : cases) {
    // Without a new registry, records from the previous case would remain and a skipped name would
    // still be found.
    registry_ = TranslationRegistry();
    EXPECT_EQ(load_default_translations(registry_, "fam", fixed_env(c.vars)), c.total);
    for (const auto& [semantic, provider] : c.providers) {
      EXPECT_EQ(provider_of(semantic), provider) << semantic;
    }
  }
  EXPECT_EQ(registry_.find("health.ping")->provider, "halvex");
}

TEST_F(DefaultTranslations, StrictModeWarnsForEveryUnsetVariableAndSkipsItsRows) {
  LogCapture logs("capability_translation");
  EXPECT_EQ(load_default_translations(
                registry_, "fam",
                fixed_env({{"HALVEX_STRICT_DISCOVERY", "1"}, {"HALVEX_DAG_PROVIDER", ""}})),
            22u);
  // Nine variables minus the one that is set leave eight warnings. The empty HALVEX_DAG_PROVIDER
  // gets no warning, yet its rows are still skipped.
  EXPECT_EQ(logs.count(spdlog::level::warn, "HALVEX_STRICT_DISCOVERY: "), 8u);
  EXPECT_FALSE(logs.contains("HALVEX_DAG_PROVIDER not set"));
  EXPECT_TRUE(
      logs.has(spdlog::level::warn,
               "HALVEX_STRICT_DISCOVERY: HALVEX_HISTORY_PROVIDER not set, skipping provider"));
  EXPECT_EQ(logs.count(spdlog::level::debug,
                       "Skipping domain security (no provider configured in strict mode)"),
            2u);
  // Ten of the eleven groups are skipped, all but content. These lines go by group and the
  // warnings by variable, and security covers two groups.
  EXPECT_EQ(logs.count(spdlog::level::debug, "Skipping domain "), 10u);
  EXPECT_TRUE(
      logs.has(spdlog::level::debug, "📦 Loaded 11 default translations for content (corlath)"));
}

TEST_F(DefaultTranslations, ViewShadowsTheProcessEnvironment) {
  env_.set("HALVEX_STRICT_DISCOVERY", "1");
  env_.set("HALVEX_AI_PROVIDER", "oracle");
  for (const auto& entry : domain_provider_variables()) {
    if (entry.variable != "HALVEX_AI_PROVIDER") env_.unset(std::string(entry.variable));
  }
  // The view fixes strictness alone. Its nullopt hides the "1" set above, so all 140 load, while
  // the AI provider has no entry and comes from the process as oracle.
  EnvView view;
  view.entries["HALVEX_STRICT_DISCOVERY"] = std::nullopt;
  EXPECT_EQ(load_default_translations(registry_, "fam", view), 140u);
  EXPECT_EQ(provider_of("ai.query"), "oracle");
}

TEST(ResolveDomainProvider, FollowsVariableThenStrictnessThenBuiltIn) {
  struct Case {
    std::optional<std::string> value;
    bool strict;
    std::string expected;
  };
  // An empty value is returned as it is in both modes, so the fallback to vimble seen above for an
  // empty HALVEX_AI_PROVIDER is not made by this function.
  const std::vector<Case> cases = {
      {"custom", false, "custom"},     {"custom", true, "custom"}, {"", false, ""}, {"", true, ""},
      {std::nullopt, false, "ferrox"}, {std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    EnvView env;
    env.entries["HALVEX_SECURITY_PROVIDER"] = c.value;
    EXPECT_EQ(resolve_domain_provider(env, c.strict, "HALVEX_SECURITY_PROVIDER", "ferrox"),
              c.expected);
  }
}

}  // namespace
}  // namespace halvex::capability_translation
