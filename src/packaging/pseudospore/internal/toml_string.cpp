/*
 * Turns arbitrary text into quoted TOML strings and key-value lines by repairing the UTF-8 first
 * and then escaping byte by byte.
 */
#include "packaging/pseudospore/internal/toml_string.hpp"

#include "base/unicode_text.hpp"

#include <fmt/format.h>

namespace halvex::pseudospore::internal {

std::string toml_basic_string(std::string_view text) {
  // After this repair, bytes from 0x80 up belong to whole sequences and can be copied one at a
  // time.
  const std::string valid = base::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (const char c : valid) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        // The cast matters where char is signed: 0xC3 would be negative and pass for a control
        // character. The byte 0x1B is written as a backslash and u001B.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\u{:04X}", static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Only the value is escaped; the key is written as given, so the caller must pass a valid TOML
// key.
std::string toml_string_line(std::string_view key, std::string_view value) {
  return fmt::format("{} = {}\n", key, toml_basic_string(value));
}

}  // namespace halvex::pseudospore::internal
