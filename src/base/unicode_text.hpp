#pragma once

// UTF-8 helpers for texts that arrive from outside: trimming by the Unicode White_Space property
// (wider than JSON's four white-space bytes), validity checks, and lossy display of byte strings.

#include <filesystem>
#include <string>
#include <string_view>

namespace halvex::base {

// One step of UTF-8 decoding: a code point and the bytes it took, or, for an ill-formed
// sequence, the length of its maximal subpart (at least one byte) with `valid` false.
struct Utf8Char {
  bool valid;
  char32_t code_point;
  std::size_t length;
};

// Decodes the character that starts at byte `pos` (< text.size()) of `text`.
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// `text` without the White_Space characters at either end. Trimming stops at the first byte
// sequence that is not valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// Whether what surrounds `trimmed`, a part of `text` (as trim_unicode_white_space gives it), is
// nothing but JSON white space (space, tab, line feed, carriage return): whether `text` as it
// stands reads as the JSON text that `trimmed` reads as.
bool only_json_white_space_around(std::string_view text, std::string_view trimmed);

bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence (each maximal ill-formed subpart) shown as U+FFFD.
std::string utf8_lossy(std::string_view text);
// Appends what utf8_lossy returns for `text` to `out`.
void append_utf8_lossy(std::string& out, std::string_view text);

// The longest prefix of `text` of at most `limit` bytes that does not end inside a character:
// what a table keeps of a text too long to keep whole. Bytes that start no character are cut
// where the limit falls.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// A path as messages and reports show it: its bytes, each ill-formed sequence as U+FFFD.
inline std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace halvex::base
