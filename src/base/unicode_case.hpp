#pragma once

#include <string>
#include <string_view>

namespace halvex::base {

// Full Unicode lower-casing of UTF-8 text (the Unicode 14 case mappings, including U+0130
// becoming "i" followed by U+0307), for names that are compared without regard to case. The
// context-dependent final form of capital sigma is not applied: U+03A3 always becomes U+03C3.
// Bytes that are not valid UTF-8 are copied unchanged.
std::string to_lower_full(std::string_view text);

// Appends the full Unicode upper case of one code point (ß becomes "SS"); letters with a single
// upper-case character take the C library's UTF-8 mapping.
void append_upper(std::string& out, char32_t code_point);

// The full Unicode upper case of a text (ß becomes SS); bytes that are not UTF-8 stay as they
// are.
std::string upper_case_full(std::string_view text);

}  // namespace halvex::base
