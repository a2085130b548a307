#include "base/json_string.hpp"

#include "base/byte_words.hpp"

#include <cstdint>

namespace halvex::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Where the run of bytes from `pos` that a JSON string carries as they are ends: at the first
// control character, quote or backslash, else at the end of `text`. Eight bytes are looked at
// at once while none of them needs escaping, which is nearly every byte of nearly every text.
std::size_t plain_run_end(std::string_view text, std::size_t pos) {
  namespace words = byte_words;
  return words::find_first(text, pos, [](std::uint64_t word) {
    return words::any_below(word, 0x20) | words::any_equal(word, '"') |
           words::any_equal(word, '\\');
  });
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  for (;;) {
    const std::size_t run_end = plain_run_end(text, pos);
    out.append(text.data() + pos, run_end - pos);
    if (run_end == text.size()) break;
    const auto c = static_cast<unsigned char>(text[run_end]);
    pos = run_end + 1;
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
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.push_back('"');
}

}  // namespace halvex::base
