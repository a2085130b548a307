/*
 * Converts between byte strings and hexadecimal text, so that tests can write and compare wire
 * data readably. What to_hex prints, hex_bytes reads back.
 */
#pragma once

// Byte strings written the way the wire tables show them: hexadecimal pairs, spaces ignored.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvex::vantle_sdk::testing {

inline std::string hex_bytes(std::string_view hex) {
  std::string out;
  // The first digit of a pair, or -1 when none is waiting. Spaces leave it alone, so "F A" reads
  // like "FA".
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (v < 0) throw std::invalid_argument("not a hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // Made unsigned first: a negative char would give a negative index after the shift.
    const auto b = static_cast<std::uint8_t>(c);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace halvex::vantle_sdk::testing
