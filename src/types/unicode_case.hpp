#pragma once

#include <string>
#include <string_view>

namespace halvex::types {

// Full Unicode lower-casing of UTF-8 text (the Unicode 14 case mappings, including U+0130
// becoming "i" followed by U+0307), for names that are compared without regard to case. The
// context-dependent final form of capital sigma is not applied: U+03A3 always becomes U+03C3.
// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower_full(std::string_view text);

}  // namespace halvex::types
