/*
 * Turns the text of the registry file into records of a TranslationRegistry. parse_registry_doc
 * decodes the whole text into plain structs and stops at the first problem; load_registry_file
 * then settles the provider and kavrel flag of each entry and registers it. The registry is not
 * touched until decoding has succeeded, so load_or_defaults can go on to the built-in defaults
 * with the registry as it was. The decoding helpers hand the key path down from table to table,
 * which lets an error name the key it arose at.
 */
#include "routing/capability_translation/toml_loader.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "host/env_settings.hpp"
#include "host/provider_socket.hpp"
#include "routing/capability_translation/defaults.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace halvex::capability_translation::toml_loader {

namespace {

std::shared_ptr<spdlog::logger> toml_loader_logger() {
  return base::module_logger(base::log_targets::kCapabilityTranslationTomlLoader);
}

using DecodeError = base::TomlError;
template <class T>
using Decoded = boost::system::result<T, DecodeError>;

// `message` with the place of `node` (falling back to its enclosing table's) and the key path.
DecodeError at(std::string message, const toml::node& node, std::string_view key_path) {
  const std::string position = base::toml_position(node.source());
  // Both parts are optional: a wrong value for the top-level table ends in "expected a map for key
  // `translations`", followed by its position when there is one.
  if (!key_path.empty()) message += fmt::format(" for key `{}`", key_path);
  if (!position.empty()) message += fmt::format(" at {}", position);
  return DecodeError{std::move(message)};
}

DecodeError invalid_type(const toml::node& node, std::string_view expected,
                         std::string_view key_path) {
  return at(fmt::format("invalid type: {}, expected {}", base::describe_toml_value(node), expected),
            node, key_path);
}

// The key has to be present, but its string may be empty; the loader treats an empty provider as
// not given.
Decoded<std::string> required_string(const toml::table& table, std::string_view key,
                                     std::string_view path) {
  const toml::node* node = table.get(key);
  // A missing key has no node of its own, so the error carries the place and path of the enclosing
  // table.
  if (node == nullptr) return at(fmt::format("missing field `{}`", key), table, path);
  if (!node->is_string()) return invalid_type(*node, "a string", base::toml_key_path(path, key));
  // The type check above is what makes it valid to dereference the value here.
  return Decoded<std::string>(boost::system::in_place_value, *node->value_exact<std::string>());
}

// An absent key gives an empty string, so a caller cannot tell it from a key written as "". A key
// that is present with another type is still an error.
Decoded<std::string> optional_string(const toml::table& table, std::string_view key,
                                     std::string_view path) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return Decoded<std::string>(boost::system::in_place_value);
  return required_string(table, key, path);
}

Decoded<bool> optional_bool(const toml::table& table, std::string_view key, std::string_view path) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return false;
  if (!node->is_boolean()) return invalid_type(*node, "a boolean", base::toml_key_path(path, key));
  return *node->value_exact<bool>();
}

// Both "provider" and "method" must be written out: an entry that leaves its provider to the
// domain says provider = "", since omitting the key rejects the document. Keys other than the
// three read here are ignored, so a misspelt "kavrel" leaves the flag false.
Decoded<TranslationEntry> decode_translation_entry(const toml::node& node, std::string_view path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "struct TranslationEntry", path);
  TranslationEntry entry;
  auto provider = required_string(*table, "provider", path);
  if (!provider) return provider.error();
  auto method = required_string(*table, "method", path);
  if (!method) return method.error();
  auto kavrel = optional_bool(*table, "kavrel", path);
  if (!kavrel) return kavrel.error();
  entry.provider = std::move(*provider);
  entry.method = std::move(*method);
  entry.kavrel = *kavrel;
  return entry;
}

// Each key may be left out: an empty table is a valid domain with no provider, no kavrel signal
// and no capabilities.
Decoded<DomainEntry> decode_domain_entry(const toml::node& node, std::string_view path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "struct DomainEntry", path);
  DomainEntry entry;
  auto provider = optional_string(*table, "provider", path);
  if (!provider) return provider.error();
  auto kavrel = optional_bool(*table, "kavrel", path);
  if (!kavrel) return kavrel.error();
  entry.provider = std::move(*provider);
  entry.kavrel = *kavrel;
  if (const toml::node* capabilities = table->get("capabilities")) {
    const std::string capabilities_path = base::toml_key_path(path, "capabilities");
    const toml::array* list = capabilities->as_array();
    if (list == nullptr) return invalid_type(*capabilities, "a sequence", capabilities_path);
    for (const toml::node& element : *list) {
      if (!element.is_string()) return invalid_type(element, "a string", capabilities_path);
      entry.capabilities.push_back(*element.value_exact<std::string>());
    }
  }
  return entry;
}

// Both top-level tables may be absent, which gives an empty document rather than an error. One bad
// value anywhere in them discards the whole document, including the entries already decoded.
Decoded<CapabilityRegistryDoc> decode_document(const toml::table& root) {
  CapabilityRegistryDoc doc;
  if (const toml::node* translations = root.get("translations")) {
    const toml::table* domains = translations->as_table();
    if (domains == nullptr) return invalid_type(*translations, "a map", "translations");
    for (const auto& [domain, domain_node] : *domains) {
      const std::string domain_path = base::toml_key_path("translations", domain.str());
      const toml::table* entries = domain_node.as_table();
      if (entries == nullptr) return invalid_type(domain_node, "a map", domain_path);
      // Bound before the inner loop, so a domain with an empty table still appears in the
      // document.
      auto& decoded = doc.translations[std::string(domain.str())];
      for (const auto& [semantic, entry_node] : *entries) {
        auto entry =
            decode_translation_entry(entry_node, base::toml_key_path(domain_path, semantic.str()));
        if (!entry) return entry.error();
        decoded.emplace(std::string(semantic.str()), std::move(*entry));
      }
    }
  }
  if (const toml::node* domains_node = root.get("domains")) {
    const toml::table* domains = domains_node->as_table();
    if (domains == nullptr) return invalid_type(*domains_node, "a map", "domains");
    for (const auto& [domain, entry_node] : *domains) {
      auto entry = decode_domain_entry(entry_node, base::toml_key_path("domains", domain.str()));
      if (!entry) return entry.error();
      doc.domains.emplace(std::string(domain.str()), std::move(*entry));
    }
  }
  return doc;
}

// The eight provider variables and the domains each one overrides. Only this file's loader
// uses this table: the built-in defaults have their own, where "genetic" has a variable of its
// own.
struct ProviderOverride {
  std::string_view variable;
  std::vector<std::string_view> domains;
};

// Each domain stands under a single variable, so the order of the rows has no effect. A domain
// added to a second row would take the value of the later one when both variables are set.
const std::vector<ProviderOverride>& provider_overrides() {
  static const std::vector<ProviderOverride> overrides = {
      {"HALVEX_SECURITY_PROVIDER", {"beacon", "crypto", "security", "genetic"}},
      {"HALVEX_NETWORK_PROVIDER", {"network", "discovery", "mesh"}},
      {"HALVEX_STORAGE_PROVIDER", {"storage", "content"}},
      {"HALVEX_COMPUTE_PROVIDER", {"compute"}},
      {"HALVEX_AI_PROVIDER", {"ai"}},
      {"HALVEX_DAG_PROVIDER", {"dag"}},
      {"HALVEX_HISTORY_PROVIDER", {"commit"}},
      {"HALVEX_ATTRIBUTION_PROVIDER", {"attribution"}},
  };
  return overrides;
}

// Flattens the rows to domain → provider: HALVEX_NETWORK_PROVIDER set to "p1" gives "network",
// "discovery" and "mesh" the value "p1". The domains of an unset variable are left out, which
// leaves the choice to the file.
std::unordered_map<std::string, std::string> override_table() {
  std::unordered_map<std::string, std::string> table;
  for (const auto& entry : provider_overrides()) {
    const auto value = host::env_text(entry.variable);
    if (!value) continue;
    for (const auto domain : entry.domains) table[std::string(domain)] = *value;
  }
  return table;
}

}  // namespace

boost::system::result<CapabilityRegistryDoc, base::TomlError> parse_registry_doc(
    std::string_view text) {
  // The path only names the source for the parser; the text is taken from the argument and no file
  // is opened here.
  auto root = base::parse_toml(text, kRegistryFilePath);
  if (!root) return root.error();
  return decode_document(*root);
}

std::optional<std::size_t> load_registry_file(TranslationRegistry& registry,
                                              std::string_view family_id) {
  const std::string path(kRegistryFilePath);
  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  // A status that cannot be determined counts as an absent file and is logged at debug level only.
  // A file that is found but cannot be read or decoded gets a warning instead.
  if (status_error || !std::filesystem::exists(status)) {
    toml_loader_logger()->debug("capability_registry.toml not found at {}, using compiled defaults",
                                path);
    return std::nullopt;
  }
  auto text = base::read_utf8_file(path);
  if (!text) {
    toml_loader_logger()->warn("Failed to read {}: {} — falling back to compiled defaults", path,
                               text.error().message);
    return std::nullopt;
  }
  auto doc = parse_registry_doc(*text);
  if (!doc) {
    toml_loader_logger()->warn("Failed to parse {}: {} — falling back to compiled defaults", path,
                               doc.error().description);
    return std::nullopt;
  }

  const auto overrides = override_table();

  std::unordered_map<std::string, bool> domain_kavrel;
  // The local map keeps the flag of every domain for the loop below, while the registry receives
  // only the true ones; a false flag does not clear one the registry already holds.
  for (const auto& [domain, entry] : doc->domains) {
    domain_kavrel[domain] = entry.kavrel;
    if (entry.kavrel) registry.kavrel_domains()[domain] = true;
  }
  // A kavrel domain passes its flag to the capability names it lists, so the registry's map mixes
  // domain and capability keys. These lists do not affect the flag of a translation, which comes
  // from its own entry and the domain table it stands in.
  for (const auto& [domain, entry] : doc->domains) {
    if (!entry.kavrel) continue;
    for (const auto& capability : entry.capabilities) registry.kavrel_domains()[capability] = true;
  }
  std::unordered_map<std::string, std::string> domain_provider;
  for (const auto& [domain, entry] : doc->domains) {
    // Empty providers are left out, so a hit in this map is always a usable fallback.
    if (!entry.provider.empty()) domain_provider[domain] = entry.provider;
  }

  std::size_t count = 0;
  // The maps iterate in ascending key order, and the last registration of a name wins: if "x.run"
  // stands under both "a" and "b", the record from "b" remains, yet the count rises by 2.
  for (const auto& [domain, entries] : doc->translations) {
    const auto override_it = overrides.find(domain);
    const auto kavrel_it = domain_kavrel.find(domain);
    const bool domain_flag = kavrel_it != domain_kavrel.end() && kavrel_it->second;
    for (const auto& [semantic, entry] : entries) {
      std::string provider;
      // The first non-empty choice wins: environment, entry, then domain. With
      // HALVEX_COMPUTE_PROVIDER set to "p1", an entry naming "p2" under "compute" goes to "p1";
      // without the variable it stays with "p2", and an entry with provider = "" takes the
      // provider of [domains.compute]. The domain is the table the entry stands in, not the prefix
      // of its name.
      if (override_it != overrides.end() && !override_it->second.empty()) {
        provider = override_it->second;
      } else if (!entry.provider.empty()) {
        provider = entry.provider;
      } else if (const auto it = domain_provider.find(domain); it != domain_provider.end()) {
        provider = it->second;
      }
      // Either flag is enough, so kavrel = false on an entry cannot switch off the signal its
      // domain turns on.
      const bool kavrel = entry.kavrel || domain_flag;
      // Resolved only after the provider is settled, so that an override changes the socket along
      // with the provider.
      const std::string socket = host::resolve_vantle_socket(provider, family_id);
      registry.register_translation(semantic, provider, entry.method, socket, std::nullopt, kavrel);
      ++count;
    }
  }
  toml_loader_logger()->info("📚 Loaded {} capability translations from {}", count, path);
  return count;
}

}  // namespace halvex::capability_translation::toml_loader

namespace halvex::capability_translation {

std::size_t TranslationRegistry::load_or_defaults(std::string_view family_id) {
  // Tests whether a file was loaded, not how many entries it had: a valid file without
  // translations returns 0 here and the defaults stay out.
  if (const auto loaded = toml_loader::load_registry_file(*this, family_id)) return *loaded;
  return load_default_translations(*this, family_id, EnvView{});
}

}  // namespace halvex::capability_translation
