// Masking texts inside longer texts, and an error's texts rewritten with its kind kept.

#include "base/text_mask.hpp"
#include "base/error_chain.hpp"
#include "base/internal/escaped_mask.hpp"
#include "base/json_string.hpp"
#include "base/unicode_text.hpp"

#include <boost/system/errc.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace halvex::base {
namespace {

TEST(TextMask, ReplacesEveryOccurrenceTheLongerTextFirst) {
  struct Case {
    std::vector<std::string> texts;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {{"s3cr3t"}, "/x/s3cr3t", "/x/***"},
      {{"s3cr3t"}, "s3cr3ts3cr3t and s3cr3t", "****** and ***"},
      {{"s3cr3t"}, "nothing here", "nothing here"},
      // The longer of two that start at one place, wherever they are listed.
      {{"ab", "abcd"}, "abcd ab", "*** ***"},
      {{"bc", "abcd"}, "abcd", "***"},
      // What a replacement puts in is not searched again.
      {{"*"}, "a*b", "a***b"},
      // An empty text masks nothing; a repeat is one text.
      {{"", "k", "k"}, "kin", "***in"},
      {{}, "kin", "kin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextMask(c.texts).applied(c.text, "***"), c.expected) << c.text;
  }
  EXPECT_TRUE(TextMask({""}).empty());
  EXPECT_EQ(TextMask({"b", "abc", "b"}).texts(), (std::vector<std::string>{"abc", "b"}));
}

// A value filled into a request comes back escaped in the JSON lines that show the request or
// its answer, in the log's own escaping and in a debug form; each form is masked wherever it
// stands, and nothing of the value shows around the mask.
TEST(TextMask, MasksAValueInEveryFormItIsWrittenIn) {
  struct Case {
    std::string value;
    std::vector<std::string> written;  // the value as texts show it
  };
  const Case cases[] = {
      {"q\"w\\e", {"q\"w\\e", R"(q\"w\\e)"}},
      {"a\nb\tc", {"a\nb\tc", R"(a\nb\tc)"}},
      {"bell\x01"
       "del\x7f",
       {"bell\x01"
        "del\x7f",
        R"(bell\u0001del)"
        "\x7f",
        R"(bell\u{1}del\u{7f})"}},
      {"\xc3\xbcn\xc3\xaf\xe2\x9c\x93", {"\xc3\xbcn\xc3\xaf\xe2\x9c\x93"}},
      {"bad\xff", {"bad\xff", R"(bad\xFF)"}},
  };
  for (const Case& c : cases) {
    const TextMask mask({c.value});
    EXPECT_EQ(mask.values(), std::vector<std::string>{c.value});
    for (const std::string& form : c.written) {
      EXPECT_EQ(mask.applied("{\"note\":\"<" + form + ">\"}", "***"), "{\"note\":\"<***>\"}")
          << form;
    }
  }
}

// A peer's writer may escape a value in ways of its own, and a text that holds it escaped may be
// escaped again: an ASCII-only JSON writer's \u form (either case, surrogate pairs beyond the
// first plane), any character written as an escape, and each of these inside a JSON string once
// more. Every such form is masked whole; a backslash that escapes nothing of the value is kept.
TEST(TextMask, MasksAValueInTheEscapedFormsOfOtherWritersAndEscapedAgain) {
  struct Case {
    std::string value;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"p\xc3\xa4ssw\xc3\xb6rd-77x",
       {R"(p\u00e4ssw\u00f6rd-77x)", R"(p\u00E4ssw\u00F6rd-77x)", R"(p\\u00e4ssw\\u00f6rd-77x)",
        R"(\u0070\u00e4ssw\xc3\xb6rd-77x)"}},
      {"q\"w\\e", {R"(q\\\"w\\\\e)", R"(q\u0022w\u005ce)", R"(q\\u0022w\\u005ce)"}},
      {"a\nb\x01", {R"(a\\nb\\u0001)", R"(a\u000ab\u{1})", R"(a\\u{a}b\\x01)"}},
      {"up \xf0\x9f\x98\x80", {R"(up \ud83d\ude00)", R"(up \\uD83D\\uDE00)"}},
  };
  for (const Case& c : cases) {
    const TextMask mask({c.value});
    for (const std::string& form : c.written) {
      EXPECT_EQ(mask.applied("{\"note\":\"<" + form + ">\"}", "***"), "{\"note\":\"<***>\"}")
          << form;
    }
  }
  // Escapes that stand for something else, or for nothing, are left as they are.
  const TextMask mask({"ab"});
  for (const std::string text : {R"(\u0061c \x61\x63 \ud83d a\b \uzz)", R"(\\)", "\\"}) {
    EXPECT_EQ(mask.applied(text, "***"), text) << text;
  }
  EXPECT_EQ(mask.applied(R"(x\u0061\u0062y \\\u0061b)", "***"), R"(x***y \***)");
}

TEST(ErrorChain, TextsRewrittenKeepTheErrorsKindAndMarks) {
  const auto io = boost::system::errc::make_error_code(boost::system::errc::connection_refused);
  ErrorChain error = std::move(ErrorChain::from_io(io, "refused at s3"))
                         .with_rpc_error(-32001, "bad s3")
                         .undelivered()
                         .context("call s3");
  const ErrorChain rewritten = std::move(error).with_texts_rewritten(
      [](std::string text) { return TextMask({"s3"}).applied(std::move(text), "***"); });
  EXPECT_EQ(rewritten.full(), "call ***: refused at ***");
  EXPECT_EQ(rewritten.io_error(), io);
  EXPECT_TRUE(rewritten.is_undelivered());
  EXPECT_EQ(rewritten.rpc_error(), (ErrorChain::RpcError{-32001, "bad ***"}));
}

// The mask as it was first written, which decoded the text afresh from every backslash at every
// depth: what masking must still give, byte for byte. It counts the characters it looks at as
// the mask does (internal/escaped_mask.hpp), each time it looks at one.
namespace first_mask {

struct Unit {
  std::array<char, 4> bytes{};
  std::uint8_t size = 0;
  std::size_t next = 0;

  bool is(char c) const { return size == 1 && bytes[0] == c; }
};

std::optional<Unit> unit_at(std::string_view text, std::size_t pos, int depth, std::size_t& seen);

std::optional<std::uint32_t> hex_digit(const Unit& unit) {
  if (unit.size != 1) return std::nullopt;
  const char c = unit.bytes[0];
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::size_t>> hex_number(std::string_view text,
                                                                std::size_t pos, int depth,
                                                                int count, std::size_t& seen) {
  std::uint32_t number = 0;
  for (int i = 0; i < count; ++i) {
    const auto unit = unit_at(text, pos, depth, seen);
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

std::optional<Unit> escaped_unit(std::string_view text, const Unit& escape, int depth,
                                 std::size_t& seen) {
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
      const auto byte = hex_number(text, escape.next, depth, 2, seen);
      if (!byte) return std::nullopt;
      return byte_unit(static_cast<char>(byte->first), byte->second);
    }
    case 'u':
      break;
    default:
      return std::nullopt;
  }
  const auto brace = unit_at(text, escape.next, depth, seen);
  if (brace && brace->is('{')) {
    std::uint32_t code_point = 0;
    std::size_t pos = brace->next;
    for (int digits = 0; digits <= 6; ++digits) {
      const auto unit = unit_at(text, pos, depth, seen);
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
  const auto first = hex_number(text, escape.next, depth, 4, seen);
  if (!first) return std::nullopt;
  if (first->first < 0xD800 || first->first > 0xDBFF) {
    return code_point_unit(first->first, first->second);
  }
  const auto backslash = unit_at(text, first->second, depth, seen);
  if (!backslash || !backslash->is('\\')) return std::nullopt;
  const auto u = unit_at(text, backslash->next, depth, seen);
  if (!u || !u->is('u')) return std::nullopt;
  const auto second = hex_number(text, u->next, depth, 4, seen);
  if (!second || second->first < 0xDC00 || second->first > 0xDFFF) return std::nullopt;
  return code_point_unit(0x10000 + ((first->first - 0xD800) << 10) + (second->first - 0xDC00),
                         second->second);
}

std::optional<Unit> unit_at(std::string_view text, std::size_t pos, int depth, std::size_t& seen) {
  ++seen;
  if (depth == 0) {
    if (pos >= text.size()) return std::nullopt;
    return byte_unit(text[pos], pos + 1);
  }
  const auto unit = unit_at(text, pos, depth - 1, seen);
  if (!unit || !unit->is('\\')) return unit;
  const auto escape = unit_at(text, unit->next, depth - 1, seen);
  if (!escape) return std::nullopt;
  return escaped_unit(text, *escape, depth - 1, seen);
}

std::optional<std::size_t> match_end(std::string_view text, std::size_t pos, std::string_view value,
                                     int depth, std::size_t& seen) {
  std::size_t matched = 0;
  while (matched < value.size()) {
    const auto unit = unit_at(text, pos, depth, seen);
    if (!unit || unit->size > value.size() - matched ||
        value.compare(matched, unit->size, std::string_view(unit->bytes.data(), unit->size)) != 0) {
      return std::nullopt;
    }
    matched += unit->size;
    pos = unit->next;
  }
  return pos;
}

std::string applied_escaped(const std::vector<std::string>& values, std::string text,
                            std::string_view mask, std::size_t& seen) {
  std::string out;
  std::size_t from = 0;
  std::size_t pos = 0;
  bool changed = false;
  while (pos < text.size()) {
    std::size_t end = 0;
    for (const std::string& value : values) {
      if (text[pos] != value.front() && text[pos] != '\\') continue;
      for (int depth = 0; depth <= 3; ++depth) {
        if (const auto found = match_end(text, pos, value, depth, seen); found && *found > end) {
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

std::string applied(const TextMask& masked, std::string text, std::string_view mask,
                    std::size_t& seen) {
  const std::vector<std::string>& texts = masked.texts();
  if (texts.empty()) return text;
  if (text.find('\\') != std::string::npos) {
    return applied_escaped(masked.values(), std::move(text), mask, seen);
  }
  std::vector<std::size_t> next(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) next[i] = text.find(texts[i]);
  std::string out;
  std::size_t from = 0;
  bool changed = false;
  for (;;) {
    std::size_t earliest = std::string::npos;
    std::size_t which = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (next[i] != std::string::npos && next[i] < from) next[i] = text.find(texts[i], from);
      if (next[i] < earliest) {
        earliest = next[i];
        which = i;
      }
    }
    if (earliest == std::string::npos) break;
    out.append(text, from, earliest - from);
    out.append(mask);
    from = earliest + texts[which].size();
    changed = true;
  }
  if (!changed) return text;
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace first_mask

// `text` escaped once more, as writers of many kinds might: each character as it is or, at
// random, in one of the escapes that stand for it (a backslash always escaped), now and then
// with a broken escape put in.
std::string escaped_at_random(std::string_view text, std::mt19937& random) {
  const auto pick = [&](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  std::string out;
  const auto hex = [&](std::uint32_t number, int digits) {
    const char* letters = pick(2) == 0 ? "0123456789abcdef" : "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out += letters[(number >> shift) & 15];
    }
  };
  static const std::string_view kBroken[] = {"\\", "\\q", "\\u12", "\\u{}", "\\x4", "\\ud83d"};
  static const std::string_view kShort = "\"\\/\b\f\n\r\t";
  static const std::string_view kShortLetters = "\"\\/bfnrt";
  for (std::size_t pos = 0; pos < text.size();) {
    if (pick(16) == 0) out += kBroken[pick(std::size(kBroken))];
    const Utf8Char c = decode_utf8_at(text, pos);
    const std::string_view bytes = text.substr(pos, c.length);
    pos += c.length;
    if (bytes != "\\" && pick(2) == 0) {
      out += bytes;
      continue;
    }
    const std::size_t short_form = c.valid && c.code_point < 0x80
                                       ? kShort.find(static_cast<char>(c.code_point))
                                       : std::string_view::npos;
    switch (c.valid ? pick(5) : 0) {
      case 1:
        if (short_form != std::string_view::npos) {
          out += '\\';
          out += kShortLetters[short_form];
          break;
        }
        if (c.code_point == 0) {
          out += "\\0";
          break;
        }
        [[fallthrough]];
      case 2:
        if (c.code_point < 0x10000) {
          out += "\\u";
          hex(c.code_point, 4);
        } else {
          const std::uint32_t low = c.code_point - 0x10000;
          out += "\\u";
          hex(0xD800 + (low >> 10), 4);
          out += "\\u";
          hex(0xDC00 + (low & 0x3FF), 4);
        }
        break;
      case 3:
      case 4: {
        int digits = 1;
        while (digits < 6 && (c.code_point >> (4 * digits)) != 0) ++digits;
        out += "\\u{";
        hex(c.code_point, digits + static_cast<int>(pick(7 - digits)));  // leading zeros
        out += '}';
        break;
      }
      default:
        for (const char byte : bytes) {
          out += "\\x";
          hex(static_cast<unsigned char>(byte), 2);
        }
    }
  }
  return out;
}

// The mask finds what it found when it decoded the text afresh from every backslash, byte for
// byte: texts made of values escaped at random up to one depth more than it reads, their
// beginnings, escapes that stand for nothing or for other characters, runs of backslashes,
// multi-byte and ill-formed characters, and texts with no backslash at all.
TEST(TextMask, MasksAsTheMaskThatDecodedFromEveryBackslashDid) {
  const std::vector<std::vector<std::string>> value_sets = {
      {"s3cr3t"},
      {"q\"w\\e"},
      {"a\nb\tc\x01"},
      {"p\xc3\xa4ss\xe2\x9c\x93"},
      {"up \xf0\x9f\x98\x80"},
      {"ab", "abcd", "b"},
      {"\\"},
      {"\\u0061", "a"},
      {"bad\xff\xc3"},
      {"s3cr3t", "q\"w\\e", "p\xc3\xa4ss\xe2\x9c\x93", "up \xf0\x9f\x98\x80"},
  };
  static const std::string_view kPieces[] = {
      "a",       "b",       "s",    "3",   "x",        "u",
      "{",       "}",       "0",    "6",   "d",        "D",
      "e",       "\"",      "/",    " ",   "\\",       "\\\\",
      "\\\\\\",  "\\u",     "\\u{", "\\x", "\\ud83d",  "\\ude00",
      "\\u00e4", "\\U0041", "\\0",  "\\n", "\xc3\xa4", "\xf0\x9f\x98\x80",
      "\xff",    "\xc3",
  };
  static const std::string_view kMasks[] = {"***", "", "\\s3cr3t"};
  std::mt19937 random(20240501);
  const auto pick = [&](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  constexpr int kRounds = 300;
  for (const auto& values : value_sets) {
    const TextMask mask(values);
    for (int round = 0; round < kRounds; ++round) {
      const bool plain = pick(5) == 0;  // no backslash anywhere
      std::string text;
      for (std::size_t piece = pick(12) + 1; piece > 0; --piece) {
        if (pick(3) == 0) {
          std::string value = values[pick(values.size())];
          if (pick(3) == 0) value.resize(pick(value.size()) + 1);  // its beginning only
          const std::size_t depth = plain ? 0 : pick(internal::kDeepestEscape + 2);
          // Deep escapes grow fast: a long form stops at the depth it reached.
          for (std::size_t level = 0; level < depth && value.size() < 64; ++level) {
            value = escaped_at_random(value, random);
          }
          text += value;
        } else {
          text += kPieces[pick(std::size(kPieces))];
        }
      }
      if (plain) std::erase(text, '\\');
      const std::string_view with = kMasks[pick(std::size(kMasks))];
      std::size_t seen = 0;
      ASSERT_EQ(mask.applied(text, with), first_mask::applied(mask, text, with, seen))
          << "values[0] " << values[0] << " text " << text;
    }
  }
}

// A text full of escapes, secrets in it at every depth the mask reads, is masked with a few looks
// at each byte: each place is decoded once at each depth, for all the values at once. Reading the
// text again from each backslash, for each value, as the first mask did (counted the same way, on
// one piece of the text), takes more than that bound, and reading it again for each backslash
// would take far more.
TEST(TextMask, MaskingAnEscapedTextLooksAtEachByteAFewTimes) {
  const std::vector<std::string> secrets = {"pa\"ss\\w\xc3\xb6rd", "t0k\xe2\x82\xac\n/1", "k3y"};
  const auto json_escaped = [](std::string text, int times) {
    for (int i = 0; i < times; ++i) {
      std::string quoted;
      append_json_string(quoted, text);
      text = quoted.substr(1, quoted.size() - 2);
    }
    return text;
  };
  // Every character as \u{..}, the longest escape of one character: three times over, a
  // character is some two hundred bytes.
  const auto braced = [](std::string_view text, int times) {
    std::string out(text);
    for (int i = 0; i < times; ++i) {
      std::string next;
      for (std::size_t pos = 0; pos < out.size();) {
        const Utf8Char c = decode_utf8_at(out, pos);
        next += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
        pos += c.length;
      }
      out = std::move(next);
    }
    return out;
  };
  std::string piece = " ";
  for (int depth = 0; depth <= internal::kDeepestEscape; ++depth) {
    piece += json_escaped("{\"note\":\"line\nnext \\ \xc3\xa4 \\u00e4\"} ", depth);
    for (const std::string& secret : secrets) {
      piece += json_escaped(secret, depth) + " " + braced(secret, depth) + " ";
    }
    piece += json_escaped("\\\\\\\\\\\\\\\\ \"\"\"\" ", depth) + braced("note: \\", depth) + " ";
  }
  piece += "p\\u0061\\u0022ss \\uD83D\\uDE00 \\u{1F600} \\x70a t0k\\u20ac\\n/1 ";
  const TextMask mask(secrets);
  const std::string masked_piece = mask.applied(piece, "***");
  // Each secret in both forms at each depth, and the token once more in escapes of its own.
  std::size_t masks = 0;
  for (std::size_t at = masked_piece.find("***"); at != std::string::npos;
       at = masked_piece.find("***", at + 3)) {
    ++masks;
  }
  ASSERT_EQ(masks, secrets.size() * 2 * (internal::kDeepestEscape + 1) + 1) << masked_piece;
  std::string text;
  std::string expected;
  while (text.size() < std::size_t{1} << 20) {
    text += piece;
    expected += masked_piece;
  }

  constexpr std::size_t kLooksPerByte = 4;
  std::size_t examined = 0;
  EXPECT_EQ(internal::escaped_values_masked(mask.values(), text, "***", &examined), expected);
  EXPECT_LE(examined, kLooksPerByte * text.size()) << examined / text.size();

  std::size_t seen = 0;
  EXPECT_EQ(first_mask::applied(mask, piece, "***", seen), masked_piece);
  EXPECT_GT(seen, kLooksPerByte * piece.size()) << seen / piece.size();
}

}  // namespace
}  // namespace halvex::base
