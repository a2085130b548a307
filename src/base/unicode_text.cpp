/*
 * Decodes, checks, trims and cuts UTF-8 held in string views. decode_utf8_at alone judges whether
 * a sequence is well formed; the trimming, validity, lossy-copy and prefix functions rely on its
 * verdict and on the length it returns. That length is at least 1 even for bad input, so loops
 * that step by it move forward. The validity check and the lossy copy pass over ASCII runs first
 * and decode only what stands between them.
 */
#include "base/unicode_text.hpp"

#include "base/byte_words.hpp"

#include <algorithm>
#include <cstdint>

namespace halvex::base {
namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Where the run of ASCII bytes from `pos` ends. Every request and answer line is checked, and
// nearly all of each is ASCII, which is passed over a word at a time.
std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
  return byte_words::find_first(text, pos,
                                [](std::uint64_t word) { return byte_words::any_not_ascii(word); });
}

}  // namespace

// Follows the Unicode rule for ill-formed sequences, so that one replacement character stands
// for each maximal subpart.
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {true, lead, 1};
  std::size_t need = 0;
  // Only the second byte has a range that depends on the lead. Narrowing it for E0, ED, F0 and F4
  // rules out overlong forms, surrogates and values above U+10FFFF without a check on the finished
  // code point.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  char32_t code_point = 0;
  if (in(lead, 0xC2, 0xDF)) {
    need = 1;
    code_point = lead & 0x1F;
  } else if (in(lead, 0xE0, 0xEF)) {
    need = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    need = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return {false, 0, 1};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + length >= text.size()) return {false, 0, length};
    const auto byte = static_cast<unsigned char>(text[pos + length]);
    const bool fits = i == 0 ? in(byte, second_low, second_high) : in(byte, 0x80, 0xBF);
    // The byte that does not fit is left out of the length, so the caller resumes at it: E2 82 41
    // gives length 2, and 41 is then decoded as "A".
    if (!fits) return {false, 0, length};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (byte & 0x3F);
    ++length;
  }
  return {true, code_point, length};
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t c) {
  // The zero width space U+200B lies just past the 2000 to 200A range and does not count.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_utf8_at(text, begin);
    if (!d.valid || !is_unicode_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last code point starts at most three continuation bytes before the end.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto d = decode_utf8_at(text, start);
    // The character found must reach exactly to `end`. With 20 80 at the end, decoding at 20 gives
    // length 1 rather than 2, so trimming stops at the stray byte.
    if (!d.valid || start + d.length != end || !is_unicode_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool only_json_white_space_around(std::string_view text, std::string_view trimmed) {
  const auto json_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // The offset comes from the data pointers, so `trimmed` must be a view into the buffer of
  // `text`, not an equal copy.
  const auto begin = static_cast<std::size_t>(trimmed.data() - text.data());
  const std::string_view before = text.substr(0, begin);
  const std::string_view after = text.substr(begin + trimmed.size());
  return std::all_of(before.begin(), before.end(), json_space) &&
         std::all_of(after.begin(), after.end(), json_space);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = ascii_run_end(text, 0); pos < text.size();
       pos = ascii_run_end(text, pos)) {
    const auto d = decode_utf8_at(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  // Enough for well-formed text; a replacement takes three bytes and may stand for a single one,
  // so the string can still grow.
  out.reserve(text.size());
  append_utf8_lossy(out, text);
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  // Past this return text[limit], the first byte left out, exists and can be read.
  if (text.size() <= limit) return text;
  const auto continues = [&](std::size_t pos) {
    return (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
  };
  // A character is at most four bytes: its first byte is at most three before the limit.
  std::size_t start = limit;
  while (start > 0 && limit - start < 3 && continues(start)) --start;
  // Still on a continuation byte after three steps back, or at the start of the text: no lead byte
  // can own the byte at the limit.
  if (continues(start)) return text.substr(0, limit);
  const Utf8Char split = decode_utf8_at(text, start);
  // With "a" E2 82 AC and limit 3, start moves back to 1 and the character would end at 4, so only
  // "a" is kept.
  return text.substr(0, start + split.length <= limit ? limit : start);
}

void append_utf8_lossy(std::string& out, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t ascii_end = ascii_run_end(text, pos);
    out.append(text.substr(pos, ascii_end - pos));
    pos = ascii_end;
    if (pos == text.size()) break;
    const auto d = decode_utf8_at(text, pos);
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      // U+FFFD in UTF-8. E2 82 counts as one subpart and gives one replacement, while 80 80 gives
      // two.
      out.append("\xEF\xBF\xBD");
    }
    pos += d.length;
  }
}

}  // namespace halvex::base
