/*
 * Decides whether a batch of semantic names still fits the translation registry, answering with a
 * finished refusal text or with nothing; the registry itself is only read.
 */
#include "routing/capability_translation/registry_bound.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

namespace halvex::capability_translation {

std::optional<std::string> translation_bound_refusal(
    const TranslationRegistry& registry, const std::vector<std::string>& semantic_names) {
  // The views point into semantic_names, which outlives this set.
  std::unordered_set<std::string_view> fresh;
  for (const auto& name : semantic_names) {
    if (registry.find(name) == nullptr) fresh.insert(name);
  }
  if (fresh.empty()) return std::nullopt;
  const std::size_t registered = registry.size();
  // The sum may equal the bound: with 99,990 registered, 10 new names pass, while 11 are refused
  // together, the ten that would fit included.
  if (registered + fresh.size() <= kMaxRegisteredTranslations) return std::nullopt;
  // A batch may overflow a registry that still has room: "full" only when it has none.
  if (registered < kMaxRegisteredTranslations) {
    return fmt::format(
        "Translation registry would be over its bound of {} ({} translations, {} new); {} new "
        "translation(s) refused",
        kMaxRegisteredTranslations, registered, fresh.size(), fresh.size());
  }
  return fmt::format(
      "Translation registry is full ({} translations, at most {}); {} new translation(s) refused",
      registered, kMaxRegisteredTranslations, fresh.size());
}

}  // namespace halvex::capability_translation
