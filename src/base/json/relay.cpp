#include "base/json/relay.hpp"

#include "base/byte_words.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/unicode_text.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace halvex::json {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::size_t kUsualValueBytes = 1024;

// The members of the objects being copied, innermost last; kept by the thread, so that copying
// an answer allocates only for the text it makes.
struct Piece {
  std::string_view name;
  std::size_t begin;  // of `"name":value` in the text made
  std::size_t end;
};

struct Scratch {
  std::vector<Piece> pieces;
  std::string reordered;

  // What a rare large answer made the thread hold is given back once it is copied.
  static constexpr std::size_t kKeptPieces = 1024;
  static constexpr std::size_t kKeptBytes = 64 * 1024;
  void trim() {
    if (pieces.capacity() > kKeptPieces) std::vector<Piece>().swap(pieces);
    if (reordered.capacity() > kKeptBytes) std::string().swap(reordered);
  }
};

Scratch& scratch() {
  thread_local Scratch kept;
  return kept;
}

// Copies one value from `in` to `out` in its sorted form, or stops at the first thing that needs
// the value read (see sorted_text_of). Reading allows kMaxNesting - 1 levels; one less is copied,
// so that text at the edge is always left to the reader.
class SortedCopy {
 public:
  SortedCopy(std::string_view in, std::string& out) : in_(in), out_(out) {}

  bool whole_value() { return value() && pos_ == in_.size(); }

  // The members of the object at the start, each value copied into its own text; no more than
  // `most`, so that the names are compared with each other only a few times.
  std::optional<std::vector<SortedMember>> members(std::size_t most) {
    if (!take('{')) return std::nullopt;
    std::vector<SortedMember> found;
    found.reserve(std::min<std::size_t>(most, 8));
    if (take('}')) return pos_ == in_.size() ? std::optional(std::move(found)) : std::nullopt;
    std::string value_text;
    for (;;) {
      if (found.size() == most) return std::nullopt;
      std::string_view name;
      if (!member_name(name) || !take(':')) return std::nullopt;
      for (const auto& earlier : found) {
        if (earlier.name == name) return std::nullopt;
      }
      // A value is never longer than what is left of the text: one allocation for the text of
      // an answer's usual size, none for a value that fits in the string itself.
      if (!at_end() && (in_[pos_] == '{' || in_[pos_] == '[' || in_[pos_] == '"')) {
        value_text.reserve(std::min<std::size_t>(in_.size() - pos_, kUsualValueBytes));
      }
      SortedCopy inner(in_, value_text);
      inner.pos_ = pos_;
      inner.depth_ = 1;
      if (!inner.value()) return std::nullopt;
      pos_ = inner.pos_;
      found.push_back(SortedMember{name, std::move(value_text)});
      value_text.clear();
      if (take(',')) continue;
      if (take('}')) break;
      return std::nullopt;
    }
    if (pos_ != in_.size()) return std::nullopt;
    return found;
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }

  bool take(char c) {
    if (at_end() || in_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool value() {
    if (at_end()) return false;
    switch (in_[pos_]) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        const std::size_t begin = pos_;
        if (!string_body(true)) return false;
        out_.append(in_.substr(begin, pos_ - begin));
        return true;
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    out_.append(word);
    return true;
  }

  // Integers of up to 18 digits, written as `write` writes them: every one reads as a signed
  // 64-bit number. Fractions, exponents, "-0", leading zeros and longer integers are left to the
  // reader.
  bool number() {
    const std::size_t begin = pos_;
    const bool negative = take('-');
    const std::size_t digits_begin = pos_;
    while (!at_end() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    const std::size_t digits = pos_ - digits_begin;
    if (digits == 0 || digits > 18) return false;
    if (in_[digits_begin] == '0' && (digits > 1 || negative)) return false;
    if (!at_end() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) return false;
    out_.append(in_.substr(begin, pos_ - begin));
    return true;
  }

  // Steps over one string from its opening quote. `escapes`: the escapes `write` makes are
  // allowed (a name has none, so that its text orders as its value does).
  bool string_body(bool escapes) {
    namespace words = base::byte_words;
    ++pos_;
    for (;;) {
      pos_ = words::find_first(in_, pos_, [](std::uint64_t word) {
        return words::any_below(word, 0x20) | words::any_equal(word, '"') |
               words::any_equal(word, '\\') | words::any_not_ascii(word);
      });
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escapes || !written_escape()) return false;
        continue;
      }
      if (c >= 0x80) {
        const auto decoded = base::decode_utf8_at(in_, pos_);
        if (!decoded.valid) return false;
        pos_ += decoded.length;
        continue;
      }
    }
  }

  // An escape exactly as `write` makes it: the short forms, and \u00xx (lower-case hex) for the
  // other control characters.
  bool written_escape() {
    if (pos_ + 1 >= in_.size()) return false;
    switch (in_[pos_ + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos_ += 2;
        return true;
      case 'u': {
        if (pos_ + 6 > in_.size() || in_.substr(pos_ + 2, 2) != "00") return false;
        const auto high = kHexDigits.find(in_[pos_ + 4]);
        const auto low = kHexDigits.find(in_[pos_ + 5]);
        if (high > 1 || low == std::string_view::npos) return false;
        const auto code = static_cast<unsigned>(high * 16 + low);
        if (code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') {
          return false;
        }
        pos_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  bool member_name(std::string_view& name) {
    if (at_end() || in_[pos_] != '"') return false;
    const std::size_t begin = pos_;
    if (!string_body(false)) return false;
    name = in_.substr(begin + 1, pos_ - begin - 2);
    return true;
  }

  bool enter() { return ++depth_ < kMaxNesting - 1; }

  bool array() {
    if (!enter()) return false;
    ++pos_;
    out_.push_back('[');
    if (!take(']')) {
      for (;;) {
        if (!value()) return false;
        if (take(']')) break;
        if (!take(',')) return false;
        out_.push_back(',');
      }
    }
    out_.push_back(']');
    --depth_;
    return true;
  }

  bool object() {
    if (!enter()) return false;
    ++pos_;
    auto& pieces = scratch().pieces;
    const std::size_t first = pieces.size();
    // The pieces of this object come off the stack however the copy ends.
    struct Popped {
      std::vector<Piece>& pieces;
      std::size_t first;
      ~Popped() { pieces.resize(first); }
    } popped{pieces, first};

    const std::size_t open = out_.size();
    out_.push_back('{');
    if (!take('}')) {
      for (;;) {
        if (pieces.size() > first) out_.push_back(',');
        const std::size_t begin = out_.size();
        const std::size_t name_begin = pos_;
        std::string_view name;
        if (!member_name(name) || !take(':')) return false;
        // `"name":` as it stands: a name has no escapes, and nothing stands between it and ':'.
        out_.append(in_.substr(name_begin, pos_ - name_begin));
        if (!value()) return false;
        pieces.push_back(Piece{name, begin, out_.size()});
        if (take('}')) break;
        if (!take(',')) return false;
      }
    }
    if (!put_in_order(pieces, first, open)) return false;
    out_.push_back('}');
    --depth_;
    return true;
  }

  // Rewrites the members after `open` in ascending name order, when they are not in it already.
  // A repeated name is left to the reader, which keeps the last.
  bool put_in_order(std::vector<Piece>& pieces, std::size_t first, std::size_t open) {
    const auto begin = pieces.begin() + static_cast<std::ptrdiff_t>(first);
    const auto by_name = [](const Piece& a, const Piece& b) { return a.name < b.name; };
    bool ordered = true;
    for (auto it = begin; it + 1 < pieces.end(); ++it) {
      if (!(it->name < (it + 1)->name)) {
        ordered = false;
        break;
      }
    }
    if (ordered) return true;
    std::sort(begin, pieces.end(), by_name);
    for (auto it = begin; it + 1 < pieces.end(); ++it) {
      if (it->name == (it + 1)->name) return false;
    }
    std::string& copy = scratch().reordered;
    copy.assign(out_, open + 1);
    out_.resize(open + 1);
    const std::size_t shift = open + 1;
    for (auto it = begin; it != pieces.end(); ++it) {
      if (it != begin) out_.push_back(',');
      out_.append(copy, it->begin - shift, it->end - it->begin);
    }
    return true;
  }

  std::string_view in_;
  std::string& out_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<std::string> sorted_text_of(std::string_view text) {
  if (text.size() > kDefaultMaxBytes) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  const bool copied = SortedCopy(text, out).whole_value();
  scratch().trim();
  if (!copied) return std::nullopt;
  return out;
}

std::optional<std::vector<SortedMember>> sorted_members_of(std::string_view text,
                                                           std::size_t most) {
  if (text.size() > kDefaultMaxBytes) return std::nullopt;
  std::string unused;
  auto members = SortedCopy(text, unused).members(most);
  scratch().trim();
  return members;
}

bool Relayed::is_null() const {
  if (const auto* text = std::get_if<std::string>(&form_)) return *text == "null";
  return std::get<boost::json::value>(form_).is_null();
}

void Relayed::write_sorted(std::string& out) const {
  if (const auto* text = std::get_if<std::string>(&form_)) {
    out.append(*text);
    return;
  }
  write(out, std::get<boost::json::value>(form_), WriteOptions{.sorted_keys = true});
}

boost::json::value Relayed::document() const& {
  if (const auto* text = std::get_if<std::string>(&form_)) {
    auto read_back = read(*text);
    // The text was made from text that reads, so it reads too.
    if (!read_back) throw std::logic_error("relayed JSON text does not read back");
    return std::move(*read_back);
  }
  return std::get<boost::json::value>(form_);
}

boost::json::value Relayed::document() && {
  if (is_text()) return static_cast<const Relayed&>(*this).document();
  return std::move(std::get<boost::json::value>(form_));
}

bool operator==(const Relayed& a, const Relayed& b) { return a.document() == b.document(); }

}  // namespace halvex::json
