#pragma once

// UTF-8 helpers for texts that arrive from outside: trimming by the Unicode White_Space property
// (wider than JSON's four white-space bytes), validity checks, and lossy display of byte strings.

#include <string>
#include <string_view>

namespace halvex::types {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// `text` without the White_Space characters at either end. Trimming stops at the first byte
// sequence that is not valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence (each maximal ill-formed subpart) shown as U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace halvex::types
