/*
 * Builds a value's debug text in two steps. The factories assemble a tree of forms, in which a
 * head text may be followed by child forms, and `text` and `pretty` then walk that tree through
 * the recursive `write`, which appends to one output string. Quoting and duration formatting
 * happen before a leaf is made, so `write` copies a leaf's text unchanged and escapes nothing
 * itself.
 */
#include "base/debug_form.hpp"

#include "base/byte_words.hpp"
#include "base/error_chain.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvex::base {

DebugForm DebugForm::leaf(std::string text) { return DebugForm(Shape::kLeaf, std::move(text)); }

// The tuple shape is enough here: with no fields, `write` stops after the name and adds no
// parentheses.
DebugForm DebugForm::unit(std::string_view name) {
  return DebugForm(Shape::kTuple, std::string(name));
}

DebugForm DebugForm::named(std::string_view name, std::initializer_list<DebugField> fields) {
  return named(name, std::vector<DebugField>(fields));
}

// Taken by value so that names and values can be moved out; the overload for a braced list has to
// copy its elements into a vector first. `names_` and `fields_` must stay the same length and
// order, because `write` pairs them by index.
DebugForm DebugForm::named(std::string_view name, std::vector<DebugField> fields) {
  DebugForm form(Shape::kNamed, std::string(name));
  form.names_.reserve(fields.size());
  form.fields_.reserve(fields.size());
  for (auto& field : fields) {
    form.names_.push_back(std::move(field.name));
    form.fields_.push_back(std::move(field.value));
  }
  return form;
}

std::string DebugForm::text() const {
  std::string out;
  write(out, false);
  return out;
}

std::string DebugForm::pretty() const {
  std::string out;
  write(out, true);
  return out;
}

// `indent` is the column of the line the form starts on. The head gets no indentation, since the
// caller has already written what precedes it on that line.
void DebugForm::write(std::string& out, bool pretty, std::size_t indent) const {
  out += head_;
  // A variant whose field list is empty shows as its bare name, whatever its shape.
  if (shape_ == Shape::kLeaf || fields_.empty()) return;
  const bool named = shape_ == Shape::kNamed;
  if (!pretty) {
    out += named ? " { " : "(";
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) out += ", ";
      if (named) out.append(names_[i]).append(": ");
      fields_[i].write(out, false);
    }
    out += named ? " }" : ")";
    return;
  }
  out += named ? " {\n" : "(\n";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // With `indent` 4, fields start at column 8 and the closing bracket returns to column 4, below
    // the start of the line that opened it.
    out.append(indent + 4, ' ');
    if (named) out.append(names_[i]).append(": ");
    fields_[i].write(out, true, indent + 4);
    out += ",\n";
  }
  out.append(indent, ' ');
  out += named ? "}" : ")";
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` and its code point, or 0 when
// the first byte does not start one (stray continuation, overlong form, surrogate, past U+10FFFF).
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // `minimum` is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
  // refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (!text.empty()) {
    // Printable ASCII other than the quote and the backslash, nearly all of every text shown, is
    // copied a run at a time.
    const std::size_t plain = byte_words::find_first(text, 0, [](std::uint64_t word) {
      return byte_words::any_below(word, 0x20) | byte_words::any_del_or_above(word) |
             byte_words::any_equal(word, '"') | byte_words::any_equal(word, '\\');
    });
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    char32_t c = 0;
    const std::size_t length = utf8_sequence(text, c);
    // Only one byte is consumed, so the scan picks up again at the very next one. E2 82 followed
    // by "A" shows as \xE2\x82A, and the "A" isn't lost.
    if (length == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Control characters (C0, DEL and C1) would disturb the log line they are shown in.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

std::string debug_duration(std::chrono::nanoseconds duration) {
  const auto count = duration.count();
  // The magnitude in unsigned arithmetic, so that the most negative count has one too.
  const std::uint64_t nanos =
      count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count) : std::uint64_t(count);
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  // Largest first, because the loop takes the first unit that fits. `digits` is the width of the
  // remainder in that unit.
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  // Zero fits no unit in the loop, so it keeps this default and shows as 0ns.
  const Unit* unit = &kUnits[3];
  for (const auto& candidate : kUnits) {
    if (nanos >= candidate.size) {
      unit = &candidate;
      break;
    }
  }
  std::string out = count < 0 ? "-" : "";
  out += std::to_string(nanos / unit->size);
  // The remainder is padded to the unit's width before its trailing zeros go. 1,050,000,000 ns
  // leaves 50,000,000, which becomes "050000000", then "05", giving 1.05s; without the padding it
  // would read 1.5s. A nonzero remainder means there is a digit left to keep.
  if (const std::uint64_t fraction = nanos % unit->size; fraction != 0) {
    std::string digits = fmt::format("{:0{}}", fraction, unit->digits);
    digits.erase(digits.find_last_not_of('0') + 1);
    out.append(".").append(digits);
  }
  out += unit->name;
  return out;
}

DebugForm debug_value(UtcTime time) { return DebugForm::leaf(to_rfc3339(time)); }

DebugForm debug_value(const boost::system::error_code& error) {
  return DebugForm::named("Error", {{"category", error.category().name()},
                                    {"code", error.value()},
                                    {"message", error.message()}});
}

DebugForm debug_value(const ErrorChain& error) { return debug_value(error.full()); }

}  // namespace halvex::base
