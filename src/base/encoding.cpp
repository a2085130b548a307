/*
 * Converts bytes to and from base64 and hexadecimal text. The base64 decoders share one
 * bit-accumulating loop and differ only in the reverse table and padding rule they pass to it.
 * Hexadecimal has a strict reading, which stops at the first bad character, and a lenient one,
 * which skips bad pairs; both get digit values from `hex_digit_value`. The functions keep no state
 * between calls.
 */
#include "base/encoding.hpp"

#include <fmt/format.h>

#include <array>

namespace halvex::base {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its position in the alphabet, or to -1 when it has none. Zero can't mark absence
// because it is the value of "A". Positions end at 63, so they fit in a signed byte.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandardAlphabet);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafeAlphabet);

// Shows the byte as a decimal number, so "!" is reported as 33. The cast through unsigned char
// keeps bytes from 0x80 up from turning into huge values.
std::string invalid_symbol(char c, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.",
                     static_cast<unsigned>(static_cast<unsigned char>(c)), offset);
}

// Decodes `text` in the alphabet of `reverse`. With `padded`, the text's length must be a
// multiple of four and a short last group is filled with exactly the "=" it needs; without it,
// no "=" may appear. Either way the bits a short group leaves unused must be zero.
Decoding<Bytes> decode(std::string_view text, const std::array<std::int8_t, 256>& reverse,
                       bool padded) {
  std::size_t data_length = text.size();
  if (padded) {
    if (text.size() % 4 != 0) {
      return DecodeError{"Invalid padding"};
    }
    std::size_t pads = 0;
    // Two is the most a group can need. A third "=" stays in the data and is refused in the loop
    // below as invalid padding.
    while (pads < 2 && data_length > 0 && text[data_length - 1] == '=') {
      --data_length;
      ++pads;
    }
  }
  // One leftover character carries six bits, too few for a byte. Padded text never gets here: a
  // multiple of four less at most two pads leaves a remainder of 0, 2 or 3.
  if (data_length % 4 == 1) {
    return DecodeError{fmt::format("Invalid input length {}", text.size())};
  }
  Bytes out;
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    const auto value = reverse[static_cast<unsigned char>(text[i])];
    if (value < 0) {
      if (text[i] == '=') return DecodeError{"Invalid padding"};
      return DecodeError{invalid_symbol(text[i], i)};
    }
    // Bytes already emitted shift out of the top harmlessly; only the low `bits` bits still count.
    // For "QUI=", the values 16, 20 and 8 yield 0x41 after the second character and 0x42 after the
    // third, with two zero bits left over.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  // Without this, several texts would decode to the same bytes. "QQ==" leaves four zero bits and
  // gives 0x41; "QR==" leaves 0001 and is refused, naming the "R" at offset 1.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) {
    return DecodeError{invalid_symbol(text[data_length - 1], data_length - 1)};
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kStandardAlphabet[(group >> 18) & 63]);
    out.push_back(kStandardAlphabet[(group >> 12) & 63]);
    out.push_back(kStandardAlphabet[(group >> 6) & 63]);
    out.push_back(kStandardAlphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // The missing bytes count as zero, so the unused bits come out zero, as `decode` demands. A lone
  // 0x41 becomes "QQ==".
  if (rest == 1) {
    const std::uint32_t group = bytes[i] << 16;
    out.push_back(kStandardAlphabet[(group >> 18) & 63]);
    out.push_back(kStandardAlphabet[(group >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kStandardAlphabet[(group >> 18) & 63]);
    out.push_back(kStandardAlphabet[(group >> 12) & 63]);
    out.push_back(kStandardAlphabet[(group >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Decoding<Bytes> base64_decode(std::string_view text) {
  return decode(text, kStandardReverse, true);
}

Decoding<Bytes> base64_decode_unpadded(std::string_view text) {
  return decode(text, kStandardReverse, false);
}

Decoding<Bytes> base64url_decode_unpadded(std::string_view text) {
  return decode(text, kUrlSafeReverse, false);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Decoding<Bytes> hex_decode(std::string_view text) {
  // Checked first, so that the loop can read `text[i + 1]` without a bounds test.
  if (text.size() % 2 != 0) return DecodeError{"Odd number of digits"};
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    if (high < 0)
      return DecodeError{fmt::format("Invalid character '{}' at position {}", text[i], i)};
    const int low = hex_digit_value(text[i + 1]);
    if (low < 0) {
      return DecodeError{fmt::format("Invalid character '{}' at position {}", text[i + 1], i + 1)};
    }
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

bool hex_decode_exact(std::string_view text, std::span<std::uint8_t> out) {
  // Makes every index in the loop valid, and leaves `out` untouched when the length is wrong.
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

namespace {

// Calls `take` with each byte of the lenient reading, until it returns false.
template <class Take>
void for_each_lenient_byte(std::string_view text, Take take) {
  // Pairs stay aligned to even offsets even after a bad one: "4g41" gives only 0x41, while "x4142"
  // gives 0x14 from its second pair. Writing the bound as `i + 1` also keeps empty text from
  // underflowing.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const char first = text[i];
    const int low = hex_digit_value(text[i + 1]);
    if (low < 0) continue;
    int byte = -1;
    // A plus sign counts only in first place: "+a" is 0x0A, but "a+" has already been skipped for
    // its second character.
    if (first == '+') {
      byte = low;
    } else if (const int high = hex_digit_value(first); high >= 0) {
      byte = high * 16 + low;
    }
    if (byte >= 0 && !take(static_cast<std::uint8_t>(byte))) return;
  }
}

}  // namespace

Bytes hex_decode_lenient(std::string_view text) {
  Bytes bytes;
  // An upper bound, since skipped pairs add nothing.
  bytes.reserve(text.size() / 2);
  for_each_lenient_byte(text, [&](std::uint8_t byte) {
    bytes.push_back(byte);
    return true;
  });
  return bytes;
}

bool hex_decode_lenient_exact(std::string_view text, std::span<std::uint8_t> out) {
  std::size_t count = 0;
  bool overflow = false;
  for_each_lenient_byte(text, [&](std::uint8_t byte) {
    // A byte too many stops the reading before it could be written past the end. With room for one
    // byte, "41zz" succeeds because the bad pair yields nothing, while "4142" fails and leaves
    // 0x41 in `out`.
    if (count == out.size()) {
      overflow = true;
      return false;
    }
    out[count++] = byte;
    return true;
  });
  return !overflow && count == out.size();
}

}  // namespace halvex::base
