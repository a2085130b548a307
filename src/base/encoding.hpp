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

}  // namespace halvex::base
