#pragma once

// The JSON string form of a text, as every JSON writer of ours puts it down: below base/json,
// so that plumbing which knows no JSON value (a mask that must find a text in a JSON line) writes
// a text as those writers do.

#include <string>
#include <string_view>

namespace halvex::base {

// Appends `text` as a JSON string, quotes included: `"` and `\` escaped, the control characters
// below 0x20 as \b, \f, \n, \r, \t or \u00xx; every other byte (DEL, UTF-8 beyond ASCII) as it
// is, as Boost.JSON's serializer writes a string too.
void append_json_string(std::string& out, std::string_view text);

}  // namespace halvex::base
