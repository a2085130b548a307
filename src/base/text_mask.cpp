#include "base/text_mask.hpp"

#include "base/debug_form.hpp"
#include "base/internal/escaped_mask.hpp"
#include "base/json_string.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>

namespace halvex::base {
namespace {

// `quoted` without its first and last character, the quotes a writer put around a text.
std::string unquoted(std::string quoted) { return quoted.substr(1, quoted.size() - 2); }

// One character of a text read through some levels of escapes, starting at a place: its bytes
// (one byte, or the UTF-8 form of an escaped code point) and where the next one starts. None
// (no bytes) past the end of the text, and where an escape is broken or stands for no character.
// Small enough to be passed in registers, which the search does a few times for every byte.
struct Unit {
  std::size_t next = 0;
  std::array<char, 4> bytes{};
  std::uint8_t size = 0;

  explicit operator bool() const { return size != 0; }
  bool is(char c) const { return size == 1 && bytes[0] == c; }
  std::string_view text() const { return std::string_view(bytes.data(), size); }
};

// What a hex digit stands for; 16 for a character that is none.
std::uint32_t hex_value(const Unit& unit) {
  if (unit.size != 1) return 16;
  const char c = unit.bytes[0];
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return 16;
}

Unit byte_unit(char byte, std::size_t next) {
  Unit unit;
  unit.bytes[0] = byte;
  unit.size = 1;
  unit.next = next;
  return unit;
}

Unit code_point_unit(std::uint32_t code_point, std::size_t next) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return {};
  std::string bytes;
  append_utf8(bytes, static_cast<char32_t>(code_point));
  Unit unit;
  std::copy(bytes.begin(), bytes.end(), unit.bytes.begin());
  unit.size = static_cast<std::uint8_t>(bytes.size());
  unit.next = next;
  return unit;
}

// A number read from hex digits, and where reading stopped; not `read` when a digit was missing.
struct HexNumber {
  std::uint32_t number = 0;
  bool read = false;
  std::size_t next = 0;
};

// A text as it reads through up to kDeepestEscape levels of escapes, from any place.
//
// The search for a value starts at every place of the text and at every depth, and a character
// at one depth is made of characters at the depth below, at the places that follow it. Decoded
// afresh for each start, a place inside a run of escapes would be decoded again by every start
// before it and by every deeper reading that passes it. Here each place is decoded once at each
// depth, from the characters of the depth below that are already kept, and kept: the work is a
// few steps per byte and depth, whatever the text holds.
//
// A depth's characters are kept in a window, one slot for each place modulo its size; only a
// backslash needs one, since every other byte reads as itself at every depth. The search moves
// forward and looks ahead of its place only as far as an occurrence in progress reaches, so a
// window wider than that never drops a character that is needed again. An occurrence in progress
// over more than the window (4 KiB of a value's escaped form) decodes some places again, and finds
// the same.
class EscapeReader {
 public:
  explicit EscapeReader(std::string_view text) : text_(text) {
    window_ = std::bit_ceil(std::min(text.size() + 1, kWindow));
    slots_.resize(window_ * internal::kDeepestEscape);
  }

  // The character that starts at `pos`, read through `depth` levels of escapes.
  Unit at(std::size_t pos, int depth) {
    ++examined_;
    if (pos >= text_.size()) return {};
    // Only a backslash starts an escape, at any depth: every other byte reads as itself.
    if (depth == 0 || text_[pos] != '\\') return byte_unit(text_[pos], pos + 1);
    Slot& slot = slots_[static_cast<std::size_t>(depth - 1) * window_ + (pos & (window_ - 1))];
    if (slot.pos == pos) {
      Unit unit;
      unit.bytes = slot.bytes;
      unit.size = slot.size;
      unit.next = pos + slot.span;
      return unit;
    }
    // Decoding reads only the depth below, so `slot` stays this place's.
    const Unit unit = decoded(pos, depth);
    slot.pos = pos;
    slot.bytes = unit.bytes;
    slot.size = unit.size;
    slot.span = static_cast<std::uint16_t>(unit ? unit.next - pos : 0);
    return unit;
  }

  // How many characters have been looked at, each time it was.
  std::size_t examined() const { return examined_; }

 private:
  // The widest window, in places: 64 KiB of slots for each depth, which stay in the cache.
  static constexpr std::size_t kWindow = std::size_t{1} << 12;

  struct Slot {
    std::size_t pos = std::string_view::npos;
    std::array<char, 4> bytes{};
    // Where the next character starts, from `pos`: a character at depth 3 spans at most 12^3
    // bytes (a surrogate pair's twelve characters, each of twelve, each of twelve).
    std::uint16_t span = 0;
    std::uint8_t size = 0;
  };

  // The character at `pos`, which holds a backslash, at `depth` (1 or deeper).
  Unit decoded(std::size_t pos, int depth) {
    const Unit unit = depth == 1 ? byte_unit('\\', pos + 1) : at(pos, depth - 1);
    if (!unit.is('\\')) return unit;
    const Unit escape = at(unit.next, depth - 1);
    if (!escape) return {};
    return escaped(escape, depth - 1);
  }

  // `count` hex digits read at `depth` from `pos`.
  HexNumber hex_number(std::size_t pos, int depth, int count) {
    HexNumber hex;
    for (int i = 0; i < count; ++i) {
      const Unit unit = at(pos, depth);
      const std::uint32_t digit = hex_value(unit);
      if (digit == 16) return hex;
      hex.number = hex.number * 16 + digit;
      pos = unit.next;
    }
    hex.read = true;
    hex.next = pos;
    return hex;
  }

  // The character an escape stands for, `escape` being the character after its backslash, read
  // at `depth`: the JSON escapes (\uXXXX in either case, surrogate pairs joined), and those of
  // the log's and the debug form's escaping (\0, \xHH, \u{H..}).
  Unit escaped(const Unit& escape, int depth) {
    if (escape.size != 1) return {};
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
        const HexNumber byte = hex_number(escape.next, depth, 2);
        if (!byte.read) return {};
        return byte_unit(static_cast<char>(byte.number), byte.next);
      }
      case 'u':
        break;
      default:
        return {};
    }
    const Unit brace = at(escape.next, depth);
    if (brace.is('{')) {
      std::uint32_t code_point = 0;
      std::size_t pos = brace.next;
      for (int digits = 0; digits <= 6; ++digits) {
        const Unit unit = at(pos, depth);
        if (unit.is('}')) return digits == 0 ? Unit{} : code_point_unit(code_point, unit.next);
        const std::uint32_t digit = hex_value(unit);
        if (digit == 16) return {};
        code_point = code_point * 16 + digit;
        pos = unit.next;
      }
      return {};
    }
    const HexNumber first = hex_number(escape.next, depth, 4);
    if (!first.read) return {};
    if (first.number < 0xD800 || first.number > 0xDBFF) {
      return code_point_unit(first.number, first.next);
    }
    // A character beyond the first plane: the low half follows as an escape of its own.
    const Unit backslash = at(first.next, depth);
    if (!backslash.is('\\')) return {};
    const Unit u = at(backslash.next, depth);
    if (!u.is('u')) return {};
    const HexNumber second = hex_number(u.next, depth, 4);
    if (!second.read || second.number < 0xDC00 || second.number > 0xDFFF) return {};
    return code_point_unit(0x10000 + ((first.number - 0xD800) << 10) + (second.number - 0xDC00),
                           second.next);
  }

  std::string_view text_;
  std::size_t window_ = 0;
  std::vector<Slot> slots_;  // a window for each depth from 1 to kDeepestEscape
  std::size_t examined_ = 0;
};

// What following the values from one place at one depth found: where the longest occurrence
// ends (0 for none), and whether a character it read was a backslash. Until a backslash the
// deeper readings are this one, so when it read none they find the same.
struct Followed {
  std::size_t end = 0;
  bool met_backslash = false;
};

// Follows every one of `values` (ascending) from `pos` at `depth` at once: those that agree with
// what has been read so far are a run of the sorted list, narrowed by each character, so a
// character is read once for all of them.
Followed follow_values(EscapeReader& reader, const std::vector<std::string>& values,
                       const std::array<bool, 256>& starts, std::size_t pos, int depth) {
  Followed followed;
  auto first = values.begin();
  auto last = values.end();
  std::size_t matched = 0;  // bytes of each value in [first, last) that have been read
  for (;;) {
    const Unit unit = reader.at(pos, depth);
    if (!unit) break;
    if (unit.is('\\')) followed.met_backslash = true;
    if (matched == 0 && !starts[static_cast<unsigned char>(unit.bytes[0])]) break;
    const std::string_view piece = unit.text();
    // The bytes of a value that this character must be; shorter when the value ends inside it,
    // which therefore cannot be it. The run stays sorted by them.
    const auto next_bytes = [&](const std::string& value) {
      return std::string_view(value).substr(matched, piece.size());
    };
    first = std::lower_bound(first, last, piece, [&](const std::string& value, std::string_view p) {
      return next_bytes(value) < p;
    });
    last = std::upper_bound(first, last, piece, [&](std::string_view p, const std::string& value) {
      return p < next_bytes(value);
    });
    if (first == last) break;
    matched += piece.size();
    pos = unit.next;
    // A value that ends here is the run's shortest, so its first.
    if (first->size() == matched) {
      followed.end = pos;
      if (last - first == 1) break;
    }
  }
  return followed;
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
  if (text.find('\\') != std::string::npos) {
    return internal::escaped_values_masked(values_, std::move(text), mask);
  }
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

namespace internal {

std::string escaped_values_masked(const std::vector<std::string>& values, std::string text,
                                  std::string_view mask, std::size_t* examined) {
  // A value can start only at a backslash or at its own first byte.
  std::array<bool, 256> starts{};
  for (const std::string& value : values) starts[static_cast<unsigned char>(value.front())] = true;
  EscapeReader reader(text);
  std::string out;
  std::size_t from = 0;  // the text before this is in `out`
  std::size_t pos = 0;
  bool changed = false;
  while (pos < text.size()) {
    if (text[pos] != '\\' && !starts[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    // The longest occurrence of any value, in any form, that starts here. As it is, the text
    // has a value at a backslash only when a value starts with one.
    std::size_t end = 0;
    const int shallowest = text[pos] == '\\' && !starts['\\'] ? 1 : 0;
    for (int depth = shallowest; depth <= kDeepestEscape; ++depth) {
      const Followed followed = follow_values(reader, values, starts, pos, depth);
      end = std::max(end, followed.end);
      if (!followed.met_backslash) break;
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
  if (examined != nullptr) *examined += reader.examined();
  if (!changed) return text;
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace internal

}  // namespace halvex::base
