#pragma once

// The vantle that provides a capability when nothing else is configured, as this machine says
// it: the capability table's provider, unless HALVEX_STRICT_DISCOVERY is set to valid UTF-8 (the
// empty text included), which removes every default provider. The variable is read at every call.

#include "types/vantles.hpp"

#include <optional>
#include <string_view>

namespace halvex::host {

// The table's provider of `capability`; none for the capabilities without one, for the
// catch-all, and for every capability while strict discovery is set.
std::optional<std::string_view> default_provider(const types::Capability& capability);

// types::Capability::from_name followed by default_provider; an unrecognised text gives none
// without looking at the environment.
std::optional<std::string_view> default_provider_for_capability(std::string_view text);

}  // namespace halvex::host
