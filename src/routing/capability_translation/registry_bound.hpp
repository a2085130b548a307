#pragma once

// The bound of the translation registry, which every vantle and client can add to: past it a new
// semantic name is refused with the reason, while a name that exists can always be registered
// again.

#include "routing/capability_translation/registry.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace halvex::capability_translation {

// Semantic names the translation registry holds before new ones are refused.
inline constexpr std::size_t kMaxRegisteredTranslations = 100'000;

// The refusal of registering `semantic_names` when the names not registered yet (a name repeated
// counts once) would take the registry past its bound; none otherwise.
std::optional<std::string> translation_bound_refusal(
    const TranslationRegistry& registry, const std::vector<std::string>& semantic_names);

}  // namespace halvex::capability_translation
