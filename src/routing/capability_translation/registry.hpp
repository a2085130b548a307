#pragma once

// The translation registry: which vantle answers a semantic method ("crypto.encrypt"), under
// which of its own method names, at which socket, with which parameter renaming and whether it
// expects the kavrel connection signal.
//
// The registry itself is a plain in-memory structure without locking; its owner shares it as a
// SharedTranslationRegistry, an immutable snapshot that every call reads without a lock and a
// registration replaces whole, each through a synchronous callable, so nothing is ever held
// across a suspension point.

#include "base/asio/snapshot.hpp"
#include "base/error_chain.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvex::capability_translation {

// Semantic parameter name → the provider's parameter name.
using ParamMappings = std::map<std::string, std::string>;

// One registered translation.
struct CapabilityTranslation {
  std::string semantic;  // always the key the record is stored under
  std::string provider;  // the provider vantle; "halvex" for the server's own aliases
  std::string method;    // the method name sent to the provider
  std::string socket;    // as registered; "local" for the server's own aliases
  ParamMappings param_mappings;
  std::map<std::string, boost::json::value> extras;  // created empty; reserved for providers
  bool kavrel = false;  // the provider expects the kavrel connection signal
};

struct TranslationStats {
  std::map<std::string, std::size_t> per_provider;  // provider → length of its name list
  std::size_t total_translations = 0;
  std::size_t total_providers = 0;
};

class TranslationRegistry {
 public:
  // An empty registry.
  TranslationRegistry() = default;

  // Stores the translation under `semantic`, replacing any record of that name (the last
  // registration wins), and lists the name under its provider: at the end of the provider's list
  // when it is new to that provider, taken off the list of the provider that held it before.
  // Nothing is validated. `param_mappings` present (even empty) is logged as a mapping.
  void register_translation(std::string_view semantic, std::string_view provider,
                            std::string_view method, std::string_view socket,
                            std::optional<ParamMappings> param_mappings, bool kavrel);

  // The names whose record `provider` holds now, each once, in the order it took them; empty
  // when none.
  std::vector<std::string> provider_translations(std::string_view provider) const;

  // For each of `domains`, the names of the records named it or "<domain>.…", in the order of
  // list_all (empty for a domain no record is in). One pass over the records, whatever
  // the number of domains: a name is looked up once per "." in it. The views are valid while
  // the caller holds the registry and the domains.
  std::unordered_map<std::string_view, std::vector<std::string_view>> names_by_domain(
      const std::vector<std::string_view>& domains) const;

  // The records named `domain` or "<domain>.…". The pointers are valid while the caller holds
  // the registry (inside one read). Unordered.
  std::vector<const CapabilityTranslation*> methods_for_domain(std::string_view domain) const;

  // Every record, valid while the caller holds the registry (inside one read). Unordered.
  std::vector<const CapabilityTranslation*> list_all() const;
  // The number of records.
  std::size_t size() const { return translations_.size(); }

  // The record stored under exactly `semantic`, valid while the caller holds the registry.
  const CapabilityTranslation* find(std::string_view semantic) const;

  // The figures of the provider lists: every provider that holds a name, with the number it
  // holds.
  TranslationStats stats() const;

  // Registers the entries of the tables under "translations" of the TOML file at `path`, each
  // with its "provider" (non-empty) and its "method" (else the semantic name), the socket of
  // that provider in `family_id`, no mapping and kavrel off. Fails only when the file cannot be
  // read ("Failed to read capability config") or is not TOML ("Failed to parse capability
  // config"), before anything is registered.
  base::Result<std::size_t> load_from_config(const std::string& path, std::string_view family_id);

  // Loads "config/capability_registry.toml" of the working directory when it can, else the
  // built-in defaults with the process environment; the number registered. Never fails.
  std::size_t load_or_defaults(std::string_view family_id);

  // Domain (or capability) name → the kavrel flag the registry file gave it.
  const std::unordered_map<std::string, bool>& kavrel_domains() const { return kavrel_domains_; }
  std::unordered_map<std::string, bool>& kavrel_domains() { return kavrel_domains_; }

  const std::shared_ptr<std::atomic<std::uint64_t>>& shared_cell() const { return shared_cell_; }

 private:
  // A record with where its name stands in its provider's list.
  struct Held {
    CapabilityTranslation record;
    std::uint64_t listed_at = 0;
  };
  // Provider → the names it holds by the number each was listed under: the index holds each
  // record's name once, under the record's provider, so it shrinks as names change hands and a
  // provider left with none leaves it.
  using ProviderList = std::map<std::uint64_t, std::string>;

  std::unordered_map<std::string, Held> translations_;
  std::unordered_map<std::string, ProviderList> provider_index_;
  std::uint64_t next_listing_ = 0;
  std::unordered_map<std::string, bool> kavrel_domains_;
  // Reserved shared counter; created holding 1.
  std::shared_ptr<std::atomic<std::uint64_t>> shared_cell_ =
      std::make_shared<std::atomic<std::uint64_t>>(1);
};

// The registry as its owner shares it between tasks: an immutable snapshot, read without a lock
// and replaced whole by a registration (base::Snapshot).
using SharedTranslationRegistry = base::Snapshot<TranslationRegistry>;

}  // namespace halvex::capability_translation
