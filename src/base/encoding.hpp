#pragma once

// Text forms of binary values: base64 in its standard and URL-safe alphabets, and hexadecimal.
// Decoders are strict, so that one value has exactly one text: padding must be canonical and the
// unused bits of the last character must be zero.

#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::base {

using Bytes = std::vector<std::uint8_t>;

// A decoder's refusal; the message names what was wrong and where.
struct DecodeError {
  std::string message;
};

template <class T>
using Decoding = boost::system::result<T, DecodeError>;

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Standard alphabet, "=" padding required and canonical.
Decoding<Bytes> base64_decode(std::string_view text);
// Standard alphabet, no padding allowed.
Decoding<Bytes> base64_decode_unpadded(std::string_view text);
// URL-safe alphabet ("-", "_"), no padding allowed.
Decoding<Bytes> base64url_decode_unpadded(std::string_view text);

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// An even number of hexadecimal digits of either case. Errors: "Odd number of digits", or
// "Invalid character '{c}' at position {i}".
Decoding<Bytes> hex_decode(std::string_view text);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

// Exactly out.size() bytes, two digits of either case each, into `out`. False (with `out` partly
// written) for any other length and for any character that is no digit, every non-ASCII byte
// among them.
bool hex_decode_exact(std::string_view text, std::span<std::uint8_t> out);

// Hexadecimal read leniently, two characters at a time from the start: a pair of digits is its
// byte, a plus sign and one digit is that digit's value, and any other pair (the last single
// character of an odd text included) is skipped.
Bytes hex_decode_lenient(std::string_view text);

// The same into `out`, true only when the text gives exactly out.size() bytes. Nothing is copied
// elsewhere, so a key decoded this way lives only where the caller keeps (and wipes) it.
bool hex_decode_lenient_exact(std::string_view text, std::span<std::uint8_t> out);

}  // namespace halvex::base
