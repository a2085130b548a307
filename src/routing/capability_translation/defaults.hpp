#pragma once

// The translations built into the program: the server's own aliases and eleven groups of
// translations, each group routed to the provider vantle of its domain. A domain's provider
// comes from its variable when set; HALVEX_STRICT_DISCOVERY refuses the built-in vantle names.

#include "routing/capability_translation/registry.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::capability_translation {

// Environment variables seen through a set of fixed values: a name in `entries` reads as set
// to its value, or as unset when it has none; other names are read from the process
// environment (a value that is not UTF-8 counts as unset).
struct EnvView {
  std::map<std::string, std::optional<std::string>, std::less<>> entries;

  std::optional<std::string> var(std::string_view name) const;
};

// A semantic name and the method its provider answers to.
struct DefaultTranslation {
  std::string_view semantic;
  std::string_view method;
};

struct DefaultTranslationGroup {
  std::string_view provider;  // the built-in provider
  std::string_view domain;    // the domain key whose provider variable applies
  std::vector<DefaultTranslation> translations;
};

// The server's own aliases (provider "halvex", socket "local"): the health ones first, then
// the composition ones.
const std::vector<DefaultTranslation>& health_aliases();
const std::vector<DefaultTranslation>& composition_aliases();

// The eleven groups, in registration order.
const std::vector<DefaultTranslationGroup>& default_translation_groups();

// A domain key, the variable naming its provider and the built-in provider.
struct DomainProviderVariable {
  std::string_view domain;
  std::string_view variable;
  std::string_view builtin_provider;
};

// The nine domain keys with a provider variable, in resolution order.
const std::vector<DomainProviderVariable>& domain_provider_variables();

// The variable's value when set (the empty text included); otherwise the empty text in strict
// mode (with a warning) and the built-in provider outside it.
std::string resolve_domain_provider(const EnvView& env, bool strict, std::string_view variable,
                                    std::string_view builtin_provider);

// Registers the aliases and the groups whose provider is known for `family_id`; the number
// registered (140 outside strict mode).
std::size_t load_default_translations(TranslationRegistry& registry, std::string_view family_id,
                                      const EnvView& env);

}  // namespace halvex::capability_translation
