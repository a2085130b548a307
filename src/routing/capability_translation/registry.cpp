#include "routing/capability_translation/registry.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "host/provider_socket.hpp"

#include <algorithm>

namespace halvex::capability_translation {

namespace {

std::shared_ptr<spdlog::logger> registry_logger() {
  return base::module_logger(base::log_targets::kCapabilityTranslationModule);
}

// The name is the domain itself or lies inside it ("crypto.encrypt" inside "crypto", while
// "cryptography.x" is not).
bool in_domain(std::string_view name, std::string_view domain) {
  if (name.size() < domain.size() || name.substr(0, domain.size()) != domain) return false;
  return name.size() == domain.size() || name[domain.size()] == '.';
}

}  // namespace

void TranslationRegistry::register_translation(std::string_view semantic, std::string_view provider,
                                               std::string_view method, std::string_view socket,
                                               std::optional<ParamMappings> param_mappings,
                                               bool kavrel) {
  registry_logger()->debug("📝 Registering translation: {} → {} ({}){}{}", semantic, method,
                           provider, param_mappings ? " with param mappings" : "",
                           kavrel ? " [kavrel]" : "");
  CapabilityTranslation record;
  record.semantic = std::string(semantic);
  record.provider = std::string(provider);
  record.method = std::string(method);
  record.socket = std::string(socket);
  if (param_mappings) record.param_mappings = std::move(*param_mappings);
  record.kavrel = kavrel;
  // A provider lists each name once: its translations are announced again on every discovery
  // sweep, and a list that took every repeat would grow for as long as the server runs. A name
  // another provider takes leaves the list of the one that held it, or the index would keep
  // every provider that ever registered it.
  auto [slot, added] = translations_.try_emplace(record.semantic);
  Held& held = slot->second;
  if (!added && held.record.provider == record.provider) {
    held.record = std::move(record);
    return;
  }
  if (!added) {
    const auto earlier = provider_index_.find(held.record.provider);
    if (earlier != provider_index_.end()) {
      earlier->second.erase(held.listed_at);
      if (earlier->second.empty()) provider_index_.erase(earlier);
    }
  }
  held.listed_at = next_listing_++;
  provider_index_[record.provider].emplace(held.listed_at, record.semantic);
  held.record = std::move(record);
}

std::vector<std::string> TranslationRegistry::provider_translations(
    std::string_view provider) const {
  const auto it = provider_index_.find(std::string(provider));
  if (it == provider_index_.end()) return {};
  std::vector<std::string> names;
  names.reserve(it->second.size());
  for (const auto& [listed_at, name] : it->second) names.push_back(name);
  return names;
}

std::unordered_map<std::string_view, std::vector<std::string_view>>
TranslationRegistry::names_by_domain(const std::vector<std::string_view>& domains) const {
  std::unordered_map<std::string_view, std::vector<std::string_view>> wanted;
  std::size_t longest = 0;
  for (const std::string_view domain : domains) {
    wanted.try_emplace(domain);
    longest = std::max(longest, domain.size());
  }
  // A name lies in each of its prefixes that ends before a "." and in itself (in_domain): those
  // are the only domains to look it up in, and none longer than the longest domain asked.
  for (const auto& [name, held] : translations_) {
    const std::string_view view = name;
    for (std::size_t dot = view.find('.');; dot = view.find('.', dot + 1)) {
      const std::size_t length = dot == std::string_view::npos ? view.size() : dot;
      if (length > longest) break;
      if (const auto found = wanted.find(view.substr(0, length)); found != wanted.end()) {
        found->second.push_back(view);
      }
      if (dot == std::string_view::npos) break;
    }
  }
  return wanted;
}

std::vector<const CapabilityTranslation*> TranslationRegistry::methods_for_domain(
    std::string_view domain) const {
  std::vector<const CapabilityTranslation*> found;
  for (const auto& entry : translations_) {
    if (in_domain(entry.second.record.semantic, domain)) found.push_back(&entry.second.record);
  }
  return found;
}

std::vector<const CapabilityTranslation*> TranslationRegistry::list_all() const {
  std::vector<const CapabilityTranslation*> all;
  all.reserve(translations_.size());
  for (const auto& entry : translations_) all.push_back(&entry.second.record);
  return all;
}

const CapabilityTranslation* TranslationRegistry::find(std::string_view semantic) const {
  const auto it = translations_.find(std::string(semantic));
  return it == translations_.end() ? nullptr : &it->second.record;
}

TranslationStats TranslationRegistry::stats() const {
  TranslationStats stats;
  for (const auto& [provider, names] : provider_index_) {
    stats.per_provider.emplace(provider, names.size());
  }
  stats.total_translations = translations_.size();
  stats.total_providers = provider_index_.size();
  return stats;
}

base::Result<std::size_t> TranslationRegistry::load_from_config(const std::string& path,
                                                                std::string_view family_id) {
  auto text = base::read_utf8_file(path);
  if (!text) {
    auto cause = text.error().io ? base::ErrorChain::from_io(text.error().io)
                                 : base::ErrorChain::because(text.error().message);
    return std::move(cause).context("Failed to read capability config");
  }
  auto document = base::parse_toml(*text, path);
  if (!document) {
    return base::ErrorChain::because(document.error().description)
        .context("Failed to parse capability config");
  }

  std::size_t total = 0;
  if (const toml::table* domains = (*document)["translations"].as_table()) {
    // toml::table keeps its keys sorted by their bytes: domains and entries are visited in
    // ascending byte order, so a name under two domains keeps the later domain's record.
    for (const auto& [domain, domain_value] : *domains) {
      std::size_t loaded = 0;
      if (const toml::table* entries = domain_value.as_table()) {
        for (const auto& [semantic_key, entry_value] : *entries) {
          const toml::table* entry = entry_value.as_table();
          if (entry == nullptr) continue;
          const auto provider = (*entry)["provider"].value_exact<std::string>();
          if (!provider || provider->empty()) continue;
          const std::string semantic(semantic_key.str());
          const std::string method =
              (*entry)["method"].value_exact<std::string>().value_or(semantic);
          const std::string socket = host::resolve_vantle_socket(*provider, family_id);
          register_translation(semantic, *provider, method, socket, std::nullopt, false);
          ++loaded;
        }
      }
      registry_logger()->debug("📦 Loaded {} translations from domain '{}'", loaded, domain.str());
      total += loaded;
    }
  }
  registry_logger()->info("📚 Loaded {} capability translations from config", total);
  return total;
}

}  // namespace halvex::capability_translation
