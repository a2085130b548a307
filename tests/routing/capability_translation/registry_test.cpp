/*
 * Checks the registry that maps a semantic name to its provider, method and socket, along with the
 * listings derived from it. A name has one record: registering it again replaces the record and
 * moves the name between provider lists, while domain listings select names by dotted prefix. The
 * later tests go through the locking wrapper and load TOML files, which are read and parsed in
 * full before anything is registered. Load counts are registrations, so they can exceed the number
 * of records.
 */
#include "routing/capability_translation/registry.hpp"

#include "host/provider_socket.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::capability_translation {
namespace {

using test_logs::LogCapture;

// Sorting makes a check independent of listing order. The pointers refer to the registry's own
// records, so use them before it changes.
std::vector<std::string> sorted_names(const std::vector<const CapabilityTranslation*>& records) {
  std::vector<std::string> names;
  for (const auto* record : records) names.push_back(record->semantic);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TranslationRegistry, StartsEmptyWithItsCellHoldingOne) {
  TranslationRegistry registry;
  EXPECT_TRUE(registry.list_all().empty());
  EXPECT_EQ(registry.stats().total_providers, 0u);
  EXPECT_EQ(registry.shared_cell()->load(), 1u);
}

TEST(TranslationRegistry, LastRegistrationWinsAndTakesTheNameFromTheEarlierProvider) {
  TranslationRegistry registry;
  registry.register_translation("crypto.encrypt", "alpha", "enc_a", "/a.sock", std::nullopt, false);
  registry.register_translation("crypto.encrypt", "beta", "enc_b", "/b.sock", ParamMappings{},
                                true);

  ASSERT_EQ(registry.list_all().size(), 1u);
  const auto* record = registry.find("crypto.encrypt");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->semantic, "crypto.encrypt");
  EXPECT_EQ(record->provider, "beta");
  EXPECT_EQ(record->method, "enc_b");
  EXPECT_EQ(record->socket, "/b.sock");
  EXPECT_TRUE(record->kavrel);
  EXPECT_TRUE(record->extras.empty());
  // A take-over has to update both sides. Replacing only the record would leave alpha listing a
  // name it no longer provides.
  EXPECT_TRUE(registry.provider_translations("alpha").empty());
  EXPECT_EQ(registry.provider_translations("beta"), std::vector<std::string>{"crypto.encrypt"});
  EXPECT_TRUE(registry.provider_translations("gamma").empty());
  // A provider left with no name is no provider any more.
  const auto stats = registry.stats();
  EXPECT_EQ(stats.per_provider, (std::map<std::string, std::size_t>{{"beta", 1}}));
  EXPECT_EQ(stats.total_providers, 1u);
}

// Each provider lists the names it holds now, in the order it took them: a name taken back goes
// to the end of its taker's list, and the lists together hold each name once.
TEST(TranslationRegistry, ProviderListsFollowTakeOvers) {
  TranslationRegistry registry;
  const auto add = [&](const char* semantic, const char* provider) {
    registry.register_translation(semantic, provider, semantic, "/s", std::nullopt, false);
  };
  // After this loop alpha holds one, two, three, four. beta takes two and four, leaving one,
  // three. Registering one again moves nothing, and taking two back appends it, so alpha ends with
  // one, three, two and beta with four.
  for (const char* name : {"a.one", "a.two", "a.three", "a.four"}) add(name, "alpha");
  add("a.two", "beta");
  add("a.four", "beta");
  add("a.one", "alpha");  // its own already: it keeps its place
  add("a.two", "alpha");
  EXPECT_EQ(registry.provider_translations("alpha"),
            (std::vector<std::string>{"a.one", "a.three", "a.two"}));
  EXPECT_EQ(registry.provider_translations("beta"), (std::vector<std::string>{"a.four"}));
  EXPECT_EQ(registry.stats().per_provider,
            (std::map<std::string, std::size_t>{{"alpha", 3}, {"beta", 1}}));

  // Copies are independent, as every registration makes one of the shared registry.
  TranslationRegistry copy = registry;
  // Only the original changes here, which shows that the copy shares no lists with it: alpha drops
  // three and keeps one, two, while beta appends three after four.
  add("a.three", "beta");
  EXPECT_EQ(copy.provider_translations("alpha"),
            (std::vector<std::string>{"a.one", "a.three", "a.two"}));
  EXPECT_EQ(registry.provider_translations("alpha"), (std::vector<std::string>{"a.one", "a.two"}));
  EXPECT_EQ(registry.provider_translations("beta"),
            (std::vector<std::string>{"a.four", "a.three"}));
}

TEST(TranslationRegistry, RepeatedRegistrationIsListedAndCountedOnce) {
  TranslationRegistry registry;
  registry.register_translation("storage.put", "corlath", "put", "s", std::nullopt, false);
  registry.register_translation("storage.put", "corlath", "put", "s", std::nullopt, false);
  // Empty strings are ordinary keys. This adds a second record under a second provider, so both
  // totals are 2 although storage.put was registered twice.
  registry.register_translation("", "", "", "", std::nullopt, false);

  EXPECT_EQ(registry.provider_translations("corlath"), (std::vector<std::string>{"storage.put"}));
  const auto stats = registry.stats();
  EXPECT_EQ(stats.per_provider.at("corlath"), 1u);
  EXPECT_EQ(stats.per_provider.at(""), 1u);
  EXPECT_EQ(stats.total_translations, 2u);
  EXPECT_EQ(stats.total_providers, 2u);
  EXPECT_NE(registry.find(""), nullptr);
}

TEST(TranslationRegistry, DomainListingsTakeTheDomainAndItsDottedNamesOnly) {
  TranslationRegistry empty;
  const std::vector<std::string_view> crypto = {"crypto"};
  // A requested domain gets an entry even when no name matches; without one, at would throw.
  EXPECT_TRUE(empty.names_by_domain(crypto).at("crypto").empty());
  EXPECT_TRUE(empty.methods_for_domain("crypto").empty());

  TranslationRegistry registry;
  // A name belongs to a domain if it equals the domain or continues it with a dot.
  // cryptography.hash merely shares letters with crypto and stays out. storage..x belongs to
  // "storage" and also to "storage.", because a dot follows both.
  for (const char* name : {"crypto", "crypto.encrypt", "cryptography.hash", "storage.put",
                           "storage.blob.put", "storage..x", ".hidden", "", "a.b.c.d"}) {
    registry.register_translation(name, "ferrox", std::string(name) + "_m", "s", std::nullopt,
                                  false);
  }
  EXPECT_EQ(sorted_names(registry.methods_for_domain("crypto")),
            (std::vector<std::string>{"crypto", "crypto.encrypt"}));
  // Every domain's names, all from one pass, are the ones its own listing finds, in the same
  // order: dotted domains, a domain ending in ".", the empty domain and none at all included.
  const std::vector<std::string_view> domains = {
      "crypto", "crypt", "storage", "storage.blob", "storage.", "", "a", "a.b.c", "a.b.c.d.e"};
  const auto grouped = registry.names_by_domain(domains);
  ASSERT_EQ(grouped.size(), domains.size());
  for (const std::string_view domain : domains) {
    // These views point into the registry's records and stay valid because nothing is registered
    // during the comparison.
    std::vector<std::string_view> expected;
    for (const auto* record : registry.methods_for_domain(domain)) {
      expected.push_back(record->semantic);
    }
    EXPECT_EQ(grouped.at(domain), expected) << domain;
  }
  // The three are storage.put, storage.blob.put and storage..x, so deeper names count for the
  // outer domain too.
  EXPECT_EQ(grouped.at("storage").size(), 3u);
  EXPECT_TRUE(grouped.at("crypt").empty());
  EXPECT_EQ(grouped.at("").size(), 2u);  // "" and ".hidden"
  EXPECT_EQ(sorted_names(registry.list_all()),
            (std::vector<std::string>{"", ".hidden", "a.b.c.d", "crypto", "crypto.encrypt",
                                      "cryptography.hash", "storage..x", "storage.blob.put",
                                      "storage.put"}));
}

TEST(TranslationRegistry, RegistrationLogNamesMappingAndKavrel) {
  struct Case {
    std::optional<ParamMappings> mappings;
    bool kavrel;
    std::string expected;
  };
  // The wording depends on whether a mapping was passed, not on its content: an empty
  // ParamMappings still logs "with param mappings", while nullopt does not. In the record both
  // become an empty map, which value_or reproduces below.
  const std::vector<Case> cases = {
      {std::nullopt, false, "📝 Registering translation: a.b → m (p)"},
      {ParamMappings{}, false, "📝 Registering translation: a.b → m (p) with param mappings"},
      {std::nullopt, true, "📝 Registering translation: a.b → m (p) [kavrel]"},
      {ParamMappings{{"x", "y"}}, true,
       "📝 Registering translation: a.b → m (p) with param mappings [kavrel]"},
  };
  for (const auto& c : cases) {
    LogCapture logs("capability_translation");
    TranslationRegistry registry;
    registry.register_translation("a.b", "p", "m", "s", c.mappings, c.kavrel);
    EXPECT_TRUE(logs.has(spdlog::level::debug, c.expected)) << c.expected;
    EXPECT_EQ(registry.find("a.b")->param_mappings, c.mappings.value_or(ParamMappings{}));
  }
}

TEST(SharedTranslationRegistry, ReadsAndWritesThroughItsLock) {
  SharedTranslationRegistry shared;
  shared.write([](TranslationRegistry& registry) {
    registry.register_translation("ai.query", "vimble", "ai.query", "s", std::nullopt, false);
  });
  // read hands back the callback's result. Returning a count keeps pointers into the registry from
  // being used after the lock is released.
  const auto count =
      shared.read([](const TranslationRegistry& registry) { return registry.list_all().size(); });
  EXPECT_EQ(count, 1u);
}

// Loading the "translations" tables of a configuration file.
class LoadFromConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
    for (const char* name : {"FERROX_SOCKET", "CORLATH_SOCKET", "ALPHA_SOCKET", "BETA_SOCKET"}) {
      env_.unset(name);
    }
  }
  std::string write(std::string_view text) {
    const auto path = dir_.path() / "capability_registry.toml";
    test_env::write_file(path, text);
    return path.string();
  }
  // Fits only records loaded with the family fam. The tests that pass "f" compare no sockets.
  std::string socket_of(std::string_view provider) const {
    return host::resolve_vantle_socket(provider, "fam");
  }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
  TranslationRegistry registry_;
};

TEST_F(LoadFromConfig, RegistersEntriesWithProviderAndDefaultMethod) {
  LogCapture logs("capability_translation");
  // The quotes keep "crypto.encrypt" a single TOML key, as bare dots would nest tables. Three
  // entries count: encrypt, storage.put, and hash, which has no method and uses its own name. An
  // empty provider, a missing provider and a plain number are each skipped without failing the
  // load.
  const auto path = write(R"(
[translations.crypto]
"crypto.encrypt" = { provider = "ferrox", method = "chacha20_poly1305_encrypt", kavrel = true }
"crypto.hash" = { provider = "ferrox" }
"crypto.skip" = { provider = "" }
"crypto.none" = { method = "x" }
"crypto.scalar" = 5

[translations.storage]
"storage.put" = { provider = "corlath", method = "put" }

[domains.crypto]
kavrel = true
)");
  const auto loaded = registry_.load_from_config(path, "fam");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().full();
  EXPECT_EQ(*loaded, 3u);
  const auto* encrypt = registry_.find("crypto.encrypt");
  ASSERT_NE(encrypt, nullptr);
  EXPECT_EQ(encrypt->provider, "ferrox");
  EXPECT_EQ(encrypt->method, "chacha20_poly1305_encrypt");
  EXPECT_EQ(encrypt->socket, socket_of("ferrox"));
  // The file sets kavrel on both the entry and the domain, yet loading applies neither: the
  // record's flag stays false and the domain table stays empty.
  EXPECT_FALSE(encrypt->kavrel);
  EXPECT_EQ(registry_.find("crypto.hash")->method, "crypto.hash");
  EXPECT_EQ(registry_.find("crypto.skip"), nullptr);
  EXPECT_EQ(registry_.find("crypto.none"), nullptr);
  EXPECT_TRUE(registry_.kavrel_domains().empty());
  EXPECT_TRUE(logs.has(spdlog::level::debug, "📦 Loaded 2 translations from domain 'crypto'"));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "📦 Loaded 1 translations from domain 'storage'"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "📚 Loaded 3 capability translations from config"));
}

TEST_F(LoadFromConfig, DomainThatIsNotATableStillLogsItsLine) {
  LogCapture logs("capability_translation");
  // A scalar in place of a domain table is not an error. The domain contributes zero entries, and
  // its debug line is still written.
  const auto loaded =
      registry_.load_from_config(write("[translations]\ncrypto = \"ferrox\"\n"), "f");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, 0u);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "📦 Loaded 0 translations from domain 'crypto'"));
}

TEST_F(LoadFromConfig, DocumentWithoutTranslationsLoadsNothing) {
  LogCapture logs("capability_translation");
  // A document without a translations table loads successfully with 0, so a zero count must not be
  // taken for a failure.
  const auto loaded = registry_.load_from_config(write("[domains.crypto]\nkavrel = true\n"), "f");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, 0u);
  EXPECT_TRUE(logs.has(spdlog::level::info, "📚 Loaded 0 capability translations from config"));
}

TEST_F(LoadFromConfig, LaterDomainKeepsARepeatedName) {
  const auto path = write(R"(
[translations.zeta]
"x.y" = { provider = "beta" }
[translations.alpha]
"x.y" = { provider = "alpha" }
)");
  // Domains are visited in name order, not file order. alpha's entry is registered first although
  // zeta stands above it, so zeta's provider beta remains. Both registrations count, giving 2 for
  // a single record.
  ASSERT_EQ(registry_.load_from_config(path, "f").value(), 2u);
  EXPECT_EQ(registry_.find("x.y")->provider, "beta");
}

TEST_F(LoadFromConfig, UnreadableOrMalformedFilesFailBeforeRegistering) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file at all
    std::string message;
  };
  // Bytes that are not UTF-8 count as a read failure even inside a TOML comment, while bad syntax
  // and a repeated key are parse failures. In repeated_key the first entry is well formed, yet it
  // must not be registered, because the whole document has to parse first.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "Failed to read capability config"},
      {"not_utf8", std::string("[translations]\n# \xff\xfe\n"), "Failed to read capability config"},
      {"not_toml", "this is = = not toml", "Failed to parse capability config"},
      {"repeated_key", "[translations.a]\nx = {provider=\"p\"}\nx = {provider=\"q\"}\n",
       "Failed to parse capability config"},
  };
  for (const auto& c : cases) {
    const auto path = dir_.path() / (c.name + ".toml");
    if (c.content) test_env::write_file(path, *c.content);
    // Each case gets its own registry, so the check for emptiness speaks for that file alone.
    TranslationRegistry registry;
    const auto loaded = registry.load_from_config(path.string(), "f");
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
    // The outer message names the failed step, and at least one further link in the chain must
    // stand beside it.
    EXPECT_GE(loaded.error().chain().size(), 2u) << c.name;
    EXPECT_TRUE(registry.list_all().empty()) << c.name;
  }
}

}  // namespace
}  // namespace halvex::capability_translation
