/*
 * Checks how the registry document turns into capability translations: the tests write TOML to
 * config/capability_registry.toml under a temporary directory, load it, then inspect the registry
 * and the captured log lines. A load yields a count on success and an empty optional when the file
 * is absent, unreadable or malformed; in the absent and malformed cases the tests also see
 * load_or_defaults bring in the 140 compiled entries. The loader takes its path from the working
 * directory and its overrides from the environment, both process-wide, so the fixture replaces
 * them before a test body runs. The last test skips the fixture and feeds text straight to the
 * parser.
 */
#include "routing/capability_translation/toml_loader.hpp"

#include "host/provider_socket.hpp"
#include "routing/capability_translation/defaults.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace halvex::capability_translation::toml_loader {
namespace {

using test_logs::LogCapture;

constexpr std::string_view kTomlLogger = "capability_translation::toml_loader";

// Runs in a temporary working directory with every provider variable unset.
class RegistryFile : public ::testing::Test {
 protected:
  // The loader receives no path, so the working directory must be the temporary one before the
  // first load. The socket directory lies there too, which keeps computed socket paths independent
  // of the machine.
  RegistryFile() : cwd_(dir_.path()) {
    env_.set("HALVEX_SOCKET_DIR", (dir_.path() / "run").string());
    env_.unset("HALVEX_STRICT_DISCOVERY");
    // A value inherited from the shell could outrank what a test writes in its document, as the
    // override test shows for HALVEX_SECURITY_PROVIDER.
    for (const char* name :
         {"HALVEX_SECURITY_PROVIDER", "HALVEX_NETWORK_PROVIDER", "HALVEX_STORAGE_PROVIDER",
          "HALVEX_COMPUTE_PROVIDER", "HALVEX_AI_PROVIDER", "HALVEX_GENETIC_PROVIDER",
          "HALVEX_DAG_PROVIDER", "HALVEX_HISTORY_PROVIDER", "HALVEX_ATTRIBUTION_PROVIDER",
          "FERROX_SOCKET", "CORLATH_SOCKET", "SENTRA_SOCKET"}) {
      env_.unset(name);
    }
  }

  // Nothing in the fixture creates config, so write_file is relied on to make the parent
  // directory.
  void write(std::string_view text) {
    test_env::write_file(dir_.path() / "config" / "capability_registry.toml", text);
  }
  // Expected sockets come from the resolver itself, with the same "fam" argument the loads use, so
  // a mismatch points at the chosen provider and not at the path format.
  static std::string socket_of(std::string_view provider) {
    return host::resolve_vantle_socket(provider, "fam");
  }
  // A missing name is recorded as a non-fatal failure and an empty translation is returned, so the
  // caller's remaining expectations still run without touching a null pointer.
  const CapabilityTranslation& record(std::string_view semantic) {
    const auto* found = registry_.find(semantic);
    if (found == nullptr) {
      ADD_FAILURE() << "no translation " << semantic;
      // Static, because the returned reference must outlive this call.
      static const CapabilityTranslation none;
      return none;
    }
    return *found;
  }

  // Order matters: dir_ has to exist before cwd_ takes its path, and reverse destruction ends cwd_
  // while the directory object is still alive.
  test_env::EnvScope env_;
  test_env::TempDir dir_;
  test_env::CurrentDir cwd_;
  TranslationRegistry registry_;
};

TEST_F(RegistryFile, AbsentFileFallsBackToTheDefaults) {
  LogCapture logs(std::string{kTomlLogger});
  EXPECT_FALSE(load_registry_file(registry_, "fam").has_value());
  // The failed load adds nothing by itself; the 140 entries appear in this same registry once
  // load_or_defaults runs below.
  EXPECT_TRUE(registry_.list_all().empty());
  EXPECT_TRUE(logs.has(spdlog::level::debug,
                       "capability_registry.toml not found at config/capability_registry.toml, "
                       "using compiled defaults"));
  EXPECT_EQ(registry_.load_or_defaults("fam"), 140u);
}

TEST_F(RegistryFile, DocumentWithoutTranslationsReplacesTheDefaults) {
  // An existing document wins even when it holds no translations: a count of 0 is a success,
  // distinct from the empty optional, so the compiled entries stay out.
  for (const char* text : {"", "# only a comment\n", "title = 3\n[other]\nx = true\n"}) {
    LogCapture logs(std::string{kTomlLogger});
    write(text);
    TranslationRegistry registry;
    EXPECT_EQ(registry.load_or_defaults("fam"), 0u) << text;
    EXPECT_TRUE(registry.list_all().empty()) << text;
    EXPECT_TRUE(
        logs.has(spdlog::level::info,
                 "📚 Loaded 0 capability translations from config/capability_registry.toml"));
  }
}

TEST_F(RegistryFile, RegistersAnEntryAtItsProvidersSocket) {
  LogCapture logs(std::string{kTomlLogger});
  write(R"(
[translations.crypto]
"crypto.encrypt" = { provider = "ferrox", method = "chacha20_poly1305_encrypt" }
)");
  EXPECT_EQ(load_registry_file(registry_, "fam"), std::optional<std::size_t>(1));
  const auto& encrypt = record("crypto.encrypt");
  EXPECT_EQ(encrypt.provider, "ferrox");
  EXPECT_EQ(encrypt.method, "chacha20_poly1305_encrypt");
  EXPECT_EQ(encrypt.socket, socket_of("ferrox"));
  EXPECT_FALSE(encrypt.kavrel);
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "📚 Loaded 1 capability translations from config/capability_registry.toml"));
}

TEST_F(RegistryFile, ProviderComesFromOverrideThenEntryThenDomain) {
  // In value, nullopt means the variable has no value and "" means it is set but empty; both let
  // the entry or domain decide.
  struct Case {
    std::string variable;
    std::optional<std::string> value;
    std::string expected_crypto;
    std::string expected_storage;
    std::string expected_genetic;
  };
  write(R"(
[translations.crypto]
"crypto.encrypt" = { provider = "ferrox", method = "enc" }
[translations.storage]
"storage.put" = { provider = "", method = "put" }
[translations.genetic]
"genetic.derive" = { provider = "ferrox", method = "derive" }
[translations.misc]
"misc.x" = { provider = "", method = "x" }
[domains.storage]
provider = "corlath"
[domains.misc]
provider = ""
)");
  // The first non-empty provider wins. For storage.put the entry says "", so the domain's
  // "corlath" applies until HALVEX_STORAGE_PROVIDER supplies "vaultix". The genetic entry follows
  // HALVEX_SECURITY_PROVIDER: "sentra" reaches it, while "lineo" in HALVEX_GENETIC_PROVIDER leaves
  // it at "ferrox".
  const std::vector<Case> cases = {
      {"HALVEX_SECURITY_PROVIDER", std::nullopt, "ferrox", "corlath", "ferrox"},
      {"HALVEX_SECURITY_PROVIDER", "sentra", "sentra", "corlath", "sentra"},
      {"HALVEX_SECURITY_PROVIDER", "", "ferrox", "corlath", "ferrox"},
      {"HALVEX_STORAGE_PROVIDER", "vaultix", "ferrox", "vaultix", "ferrox"},
      {"HALVEX_STORAGE_PROVIDER", "", "ferrox", "corlath", "ferrox"},
      {"HALVEX_GENETIC_PROVIDER", "lineo", "ferrox", "corlath", "ferrox"},
  };
  for (const auto& c : cases) {
    test_env::EnvScope scope;
    scope.put(c.variable, c.value);
    // A fresh registry keeps providers registered by the previous row from satisfying this one.
    registry_ = TranslationRegistry();
    ASSERT_EQ(load_registry_file(registry_, "fam"), std::optional<std::size_t>(4));
    EXPECT_EQ(record("crypto.encrypt").provider, c.expected_crypto);
    EXPECT_EQ(record("crypto.encrypt").socket, socket_of(c.expected_crypto));
    EXPECT_EQ(record("storage.put").provider, c.expected_storage);
    EXPECT_EQ(record("genetic.derive").provider, c.expected_genetic);
    // With no provider at any level the entry is still registered and counted, with an empty
    // provider.
    EXPECT_EQ(record("misc.x").provider, "");
  }
}

TEST_F(RegistryFile, KavrelDomainMarksItsEntriesAndCapabilities) {
  LogCapture logs(std::string{kTomlLogger});
  write(R"(
[translations.crypto]
"crypto.encrypt" = { provider = "ferrox", method = "enc", kavrel = false }
"crypto.decrypt" = { provider = "ferrox", method = "dec" }
[translations.storage]
"storage.put" = { provider = "corlath", method = "put", kavrel = true }
"storage.get" = { provider = "corlath", method = "get" }
[domains.crypto]
kavrel = true
capabilities = ["crypto.sign", "crypto.verify"]
[domains.storage]
capabilities = ["storage.put"]
)");
  ASSERT_EQ(load_registry_file(registry_, "fam"), std::optional<std::size_t>(4));
  // The flags combine as an OR: the entry's own false does not undo the domain's true, and
  // storage.put keeps its own true although its domain sets none.
  EXPECT_TRUE(record("crypto.encrypt").kavrel);
  EXPECT_TRUE(record("crypto.decrypt").kavrel);
  EXPECT_TRUE(record("storage.put").kavrel);
  EXPECT_FALSE(record("storage.get").kavrel);
  // The map holds flagged domains and the capabilities they list. Storage adds nothing, since its
  // table has no kavrel flag, even though it lists storage.put.
  EXPECT_EQ(registry_.kavrel_domains(),
            (std::unordered_map<std::string, bool>{
                {"crypto", true}, {"crypto.sign", true}, {"crypto.verify", true}}));
}

TEST_F(RegistryFile, KavrelDomainWithoutTranslationsIsStillMarked) {
  write("[domains.crypto]\nkavrel = true\ncapabilities = [\"a\", \"b\"]\n");
  // The count covers translations alone, so 0 here goes together with three recorded marks.
  ASSERT_EQ(load_registry_file(registry_, "fam"), std::optional<std::size_t>(0));
  EXPECT_EQ(registry_.kavrel_domains(),
            (std::unordered_map<std::string, bool>{{"crypto", true}, {"a", true}, {"b", true}}));
}

TEST_F(RegistryFile, NameInTwoDomainTablesCountsTwice) {
  write(R"(
[translations.a]
"x.y" = { provider = "p", method = "m1" }
[translations.b]
"x.y" = { provider = "q", method = "m2" }
)");
  // The count is of entries read, not of distinct names: two are read under x.y and one
  // translation remains. Which of the two remains is left unchecked.
  EXPECT_EQ(load_registry_file(registry_, "fam"), std::optional<std::size_t>(2));
  EXPECT_EQ(registry_.stats().total_translations, 1u);
}

TEST_F(RegistryFile, BadDocumentIsRejectedWhole) {
  struct Case {
    std::string text;
    std::string fragment;  // what the description must name
  };
  // A well-formed part after the bad one: it must be discarded with it.
  const std::string good = "\n[domains.zz]\nprovider = \"p\"\n";
  // The first row puts a valid entry before the bad one, so an entry registered during parsing
  // would show up. The last two rows are TOML errors located by line; the others parse as TOML but
  // have the wrong shape.
  const std::vector<Case> cases = {
      {"[translations.crypto]\n\"crypto.a\" = { provider = \"ferrox\", method = \"m\" }\n"
       "\"crypto.encrypt\" = { provider = \"ferrox\" }\n",
       "missing field `method`"},
      {"[translations.crypto]\n\"crypto.encrypt\" = { method = \"m\" }\n",
       "missing field `provider`"},
      {"[translations.c]\n\"c.x\" = { provider = \"p\", method = \"m\", kavrel = \"yes\" }\n",
       "expected a boolean"},
      {"[translations]\ncrypto = \"ferrox\"\n", "expected a map"},
      {"translations = 3\n", "expected a map"},
      {"[translations.c]\n\"c.x\" = true\n",
       "invalid type: boolean `true`, expected struct "
       "TranslationEntry"},
      {"[translations.c]\n\"c.x\" = { provider = 7, method = \"m\" }\n",
       "expected a string for key `translations.c.\"c.x\".provider`"},
      {"[domains]\ncrypto = 1\n", "expected struct DomainEntry"},
      {"[domains.crypto]\ncapabilities = \"a\"\n", "expected a sequence"},
      {"[domains.crypto]\ncapabilities = [\"a\", 2]\n", "expected a string"},
      {"[domains.crypto]\nprovider = false\n", "expected a string"},
      {"[translations.a]\nx = {provider = \"p\", method = \"m\"}\nx = 2\n", "line 3"},
      {"[translations\n", "line 1"},
  };
  for (const auto& c : cases) {
    LogCapture logs(std::string{kTomlLogger});
    write(c.text + good);
    TranslationRegistry registry;
    EXPECT_FALSE(load_registry_file(registry, "fam").has_value()) << c.text;
    EXPECT_TRUE(registry.list_all().empty()) << c.text;
    const auto lines = logs.lines();
    // Fatal on mismatch, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    const std::string& message = lines[0].message;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind("Failed to parse config/capability_registry.toml: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    EXPECT_NE(message.find(" — falling back to compiled defaults"), std::string::npos);
    EXPECT_EQ(registry.load_or_defaults("fam"), 140u);
  }
}

TEST_F(RegistryFile, UnreadableFileIsReportedAndSkipped) {
  struct Case {
    std::string name;
    std::string fragment;
  };
  // The bytes c3 28 are invalid UTF-8: c3 opens a two-byte sequence and 28 cannot continue it.
  // This is reported as a read failure, not as a parse failure.
  const std::vector<Case> cases = {{"directory", "Is a directory"}, {"not_utf8", "UTF-8"}};
  for (const auto& c : cases) {
    // The first row leaves a directory at the file's path, which has to go before a file can be
    // written there.
    std::filesystem::remove_all(dir_.path() / "config");
    if (c.name == "directory") {
      std::filesystem::create_directories(dir_.path() / "config" / "capability_registry.toml");
    } else {
      write("[translations.a]\n\"a.b\" = { provider = \"p\", method = \"\xc3\x28\" }\n");
    }
    LogCapture logs(std::string{kTomlLogger});
    TranslationRegistry registry;
    EXPECT_FALSE(load_registry_file(registry, "fam").has_value()) << c.name;
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].message.rfind("Failed to read config/capability_registry.toml: ", 0), 0u);
    EXPECT_NE(lines[0].message.find(c.fragment), std::string::npos) << lines[0].message;
    EXPECT_TRUE(registry.list_all().empty());
  }
}

TEST(ParseRegistryDoc, FillsDefaultsAndIgnoresUnknownKeys) {
  const auto doc = parse_registry_doc(R"(
extra = 1
[translations.crypto]
"crypto.encrypt" = { provider = "ferrox", method = "", note = "x" }
[domains.crypto]
unknown = [1, 2]
)");
  ASSERT_TRUE(doc.has_value()) << doc.error().description;
  // Empty strings are accepted for provider and method, although leaving either key out rejects
  // the document. Unknown keys are ignored at the top level, in an entry and in a domain.
  const auto& entry = doc->translations.at("crypto").at("crypto.encrypt");
  EXPECT_EQ(entry.provider, "ferrox");
  EXPECT_EQ(entry.method, "");
  EXPECT_FALSE(entry.kavrel);
  const auto& domain = doc->domains.at("crypto");
  EXPECT_EQ(domain.provider, "");
  EXPECT_FALSE(domain.kavrel);
  EXPECT_TRUE(domain.capabilities.empty());
}

}  // namespace
}  // namespace halvex::capability_translation::toml_loader
