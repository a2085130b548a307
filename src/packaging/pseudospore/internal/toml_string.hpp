#pragma once

#include <string>
#include <string_view>

namespace halvex::pseudospore::internal {

// `text` as a TOML basic string: in double quotes, with '"', '\' and every control character
// escaped, so that any value reads back as exactly itself and cannot end the line or the string.
// Bytes that are not UTF-8 (TOML allows none) are written as U+FFFD.
std::string toml_basic_string(std::string_view text);

// `key = "value"` and a line feed.
std::string toml_string_line(std::string_view key, std::string_view value);

}  // namespace halvex::pseudospore::internal
