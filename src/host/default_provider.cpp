/*
 * Answers from the capability table unless an environment variable switches defaults off; the text
 * form resolves its capability first, then goes through the same check.
 */
#include "host/default_provider.hpp"

#include "base/unicode_text.hpp"

#include <cstdlib>

namespace halvex::host {
namespace {

bool strict_discovery() {
  const char* value = std::getenv("HALVEX_STRICT_DISCOVERY");
  // Only presence and valid encoding count: "0" turns strict discovery on just as "1" does.
  return value != nullptr && base::is_valid_utf8(value);
}

}  // namespace

std::optional<std::string_view> default_provider(const types::Capability& capability) {
  if (strict_discovery()) return std::nullopt;
  return capability.listed_provider();
}

std::optional<std::string_view> default_provider_for_capability(std::string_view text) {
  const types::Capability capability = types::Capability::from_name(text);
  if (capability.is_other()) return std::nullopt;
  return default_provider(capability);
}

}  // namespace halvex::host
