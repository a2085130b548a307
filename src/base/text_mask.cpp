#include "base/text_mask.hpp"

#include "base/debug_form.hpp"
#include "base/json_string.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace halvex::base {
namespace {

// `quoted` without its first and last character, the quotes a writer put around a text.
std::string unquoted(std::string quoted) { return quoted.substr(1, quoted.size() - 2); }

// How many times over a text may have been escaped where a masked value is looked for: a peer's
// JSON writer escapes it once (an ASCII-only one writes "ä" as \u00e4), a JSON line that quotes
// that text escapes it again, and a log line or debug form that shows such a line once more.
constexpr int kDeepestEscape = 3;

// One character of a text read through `depth` levels of escapes, starting at `pos`: its bytes
// (one byte, or the UTF-8 form of an escaped code point) and where the next one starts.
struct Unit {
  std::array<char, 4> bytes{};
  std::uint8_t size = 0;
  std::size_t next = 0;

  bool is(char c) const { return size == 1 && bytes[0] == c; }
};

std::optional<Unit> unit_at(std::string_view text, std::size_t pos, int depth);

// The value of the hex digit `unit`, when it is one.
std::optional<std::uint32_t> hex_digit(const Unit& unit) {
  if (unit.size != 1) return std::nullopt;
  const char c = unit.bytes[0];
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

// `count` hex digits read at `depth` from `pos`: their number, and where reading stopped.
std::optional<std::pair<std::uint32_t, std::size_t>> hex_number(std::string_view text,
                                                                std::size_t pos, int depth,
                                                                int count) {
  std::uint32_t number = 0;
  for (int i = 0; i < count; ++i) {
    const auto unit = unit_at(text, pos, depth);
    if (!unit) return std::nullopt;
    const auto digit = hex_digit(*unit);
    if (!digit) return std::nullopt;
    number = number * 16 + *digit;
    pos = unit->next;
  }
  return std::pair{number, pos};
}

Unit byte_unit(char byte, std::size_t next) {
  Unit unit;
  unit.bytes[0] = byte;
  unit.size = 1;
  unit.next = next;
  return unit;
}

std::optional<Unit> code_point_unit(std::uint32_t code_point, std::size_t next) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return std::nullopt;
  std::string bytes;
  append_utf8(bytes, static_cast<char32_t>(code_point));
  Unit unit;
  std::copy(bytes.begin(), bytes.end(), unit.bytes.begin());
  unit.size = static_cast<std::uint8_t>(bytes.size());
  unit.next = next;
  return unit;
}

// The character an escape stands for, `escape` being the unit after its backslash, read at
// `depth`: the JSON escapes (\uXXXX in either case, surrogate pairs joined), and those of the
// log's and the debug form's escaping (\0, \xHH, \u{H..}).
std::optional<Unit> escaped_unit(std::string_view text, const Unit& escape, int depth) {
  if (escape.size != 1) return std::nullopt;
  switch (escape.bytes[0]) {
    case '"':
    case '\\':
    case '/':
      return byte_unit(escape.bytes[0], escape.next);
    case 'b':
      return byte_unit('\b', escape.next);
    case 'f':
      return byte_unit('\f', escape.next);
    case 'n':
      return byte_unit('\n', escape.next);
    case 'r':
      return byte_unit('\r', escape.next);
    case 't':
      return byte_unit('\t', escape.next);
    case '0':
      return byte_unit('\0', escape.next);
    case 'x': {
      const auto byte = hex_number(text, escape.next, depth, 2);
      if (!byte) return std::nullopt;
      return byte_unit(static_cast<char>(byte->first), byte->second);
    }
    case 'u':
      break;
    default:
      return std::nullopt;
  }
  const auto brace = unit_at(text, escape.next, depth);
  if (brace && brace->is('{')) {
    std::uint32_t code_point = 0;
    std::size_t pos = brace->next;
    for (int digits = 0; digits <= 6; ++digits) {
      const auto unit = unit_at(text, pos, depth);
      if (!unit) return std::nullopt;
      if (unit->is('}'))
        return digits == 0 ? std::nullopt : code_point_unit(code_point, unit->next);
      const auto digit = hex_digit(*unit);
      if (!digit) return std::nullopt;
      code_point = code_point * 16 + *digit;
      pos = unit->next;
    }
    return std::nullopt;
  }
  const auto first = hex_number(text, escape.next, depth, 4);
  if (!first) return std::nullopt;
  if (first->first < 0xD800 || first->first > 0xDBFF) {
    return code_point_unit(first->first, first->second);
  }
  // A character beyond the first plane: the low half follows as an escape of its own.
  const auto backslash = unit_at(text, first->second, depth);
  if (!backslash || !backslash->is('\\')) return std::nullopt;
  const auto u = unit_at(text, backslash->next, depth);
  if (!u || !u->is('u')) return std::nullopt;
  const auto second = hex_number(text, u->next, depth, 4);
  if (!second || second->first < 0xDC00 || second->first > 0xDFFF) return std::nullopt;
  return code_point_unit(0x10000 + ((first->first - 0xD800) << 10) + (second->first - 0xDC00),
                         second->second);
}

std::optional<Unit> unit_at(std::string_view text, std::size_t pos, int depth) {
  if (depth == 0) {
    if (pos >= text.size()) return std::nullopt;
    return byte_unit(text[pos], pos + 1);
  }
  const auto unit = unit_at(text, pos, depth - 1);
  if (!unit || !unit->is('\\')) return unit;
  const auto escape = unit_at(text, unit->next, depth - 1);
  if (!escape) return std::nullopt;
  return escaped_unit(text, *escape, depth - 1);
}

// Where the occurrence of `value` that starts at `pos`, written with `depth` levels of escapes,
// ends; none when none starts there.
std::optional<std::size_t> match_end(std::string_view text, std::size_t pos, std::string_view value,
                                     int depth) {
  std::size_t matched = 0;
  while (matched < value.size()) {
    const auto unit = unit_at(text, pos, depth);
    if (!unit || unit->size > value.size() - matched ||
        value.compare(matched, unit->size, std::string_view(unit->bytes.data(), unit->size)) != 0) {
      return std::nullopt;
    }
    matched += unit->size;
    pos = unit->next;
  }
  return pos;
}

}  // namespace

TextMask::TextMask(std::vector<std::string> values) : values_(std::move(values)) {
  std::erase_if(values_, [](const std::string& value) { return value.empty(); });
  std::sort(values_.begin(), values_.end());
  values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
  texts_.reserve(values_.size() * 4);
  for (const std::string& value : values_) {
    texts_.push_back(value);
    std::string json;
    append_json_string(json, value);
    texts_.push_back(unquoted(std::move(json)));
    std::string logged;
    append_log_text(logged, value);
    texts_.push_back(std::move(logged));
    texts_.push_back(unquoted(debug_quoted(value)));
  }
  std::sort(texts_.begin(), texts_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  texts_.erase(std::unique(texts_.begin(), texts_.end()), texts_.end());
}

std::string TextMask::applied(std::string text, std::string_view mask) const {
  if (texts_.empty()) return text;
  // Every form but the value itself holds a backslash: a text without one can hold a value only
  // as it is.
  if (text.find('\\') != std::string::npos) return applied_escaped(std::move(text), mask);
  // Where each masked text occurs next: found once, and again only once the scan has passed it,
  // so the whole text is searched once for each masked text.
  std::vector<std::size_t> next(texts_.size());
  for (std::size_t i = 0; i < texts_.size(); ++i) next[i] = text.find(texts_[i]);
  std::string out;
  std::size_t from = 0;
  bool changed = false;
  for (;;) {
    std::size_t earliest = std::string::npos;
    std::size_t which = 0;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (next[i] != std::string::npos && next[i] < from) next[i] = text.find(texts_[i], from);
      // Strictly earlier: at a tie the longer text, listed first, stays chosen.
      if (next[i] < earliest) {
        earliest = next[i];
        which = i;
      }
    }
    if (earliest == std::string::npos) break;
    out.append(text, from, earliest - from);
    out.append(mask);
    from = earliest + texts_[which].size();
    changed = true;
  }
  if (!changed) return text;
  out.append(text, from, std::string::npos);
  return out;
}

std::string TextMask::applied_escaped(std::string text, std::string_view mask) const {
  std::string out;
  std::size_t from = 0;  // the text before this is in `out`
  std::size_t pos = 0;
  bool changed = false;
  while (pos < text.size()) {
    // The longest occurrence of any value, in any form, that starts here.
    std::size_t end = 0;
    for (const std::string& value : values_) {
      if (text[pos] != value.front() && text[pos] != '\\') continue;
      for (int depth = 0; depth <= kDeepestEscape; ++depth) {
        if (const auto found = match_end(text, pos, value, depth); found && *found > end) {
          end = *found;
        }
      }
    }
    if (end == 0) {
      ++pos;
      continue;
    }
    out.append(text, from, pos - from);
    out.append(mask);
    pos = from = end;
    changed = true;
  }
  if (!changed) return text;
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace halvex::base
