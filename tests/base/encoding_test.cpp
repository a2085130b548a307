/*
 * Checks the hex and Base64 codecs on both sides: what the encoders write and which texts each
 * decoder takes or refuses. The hex decoders differ in strictness, from one that names the
 * offending character to a lenient one that skips bad pairs, and the exact variants fill a fixed
 * array and report success as a bool. The Base64 decoders differ in alphabet and padding, and each
 * refuses the other forms.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::base {
namespace {

// The decoded bytes, or none when the text was refused.
std::optional<Bytes> bytes_or_none(const Decoding<Bytes>& decoded) {
  if (!decoded) return std::nullopt;
  return *decoded;
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCaseStrictly) {
  // 0x00 and 0x0f show that a leading zero digit is kept, so each byte gives exactly two
  // characters.
  const Bytes bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  const auto decoded = hex_decode("000FA5ff");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);

  // The position in the message counts characters from zero, not pairs: the 'g' of "0g" is at 1.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"abc", "Odd number of digits"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0g", "Invalid character 'g' at position 1"},
  };
  for (const auto& [text, message] : refused) {
    const auto decoded = hex_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message, message) << text;
  }
}

TEST(Hex, DigitValues) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // Where char is signed, '\xff' is negative, and it must still give -1.
  for (const char c : {'g', 'G', '+', ' ', '\0', '\xff'}) EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(Hex, ExactDecodingTakesOnlyTheWholeLength) {
  // The last case is four bytes long, the right length for two bytes, so it is the digits that get
  // it refused.
  const struct {
    std::string_view text;
    std::optional<std::array<std::uint8_t, 2>> bytes;
  } cases[] = {
      {"a5FF", std::array<std::uint8_t, 2>{0xa5, 0xff}},
      {"a5f", std::nullopt},
      {"a5ff00", std::nullopt},
      {"a5fg", std::nullopt},
      {"", std::nullopt},
      {"\xc3\xa9\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 2> out{};
    const bool decoded = hex_decode_exact(c.text, out);
    EXPECT_EQ(decoded, c.bytes.has_value()) << c.text;
    // The array is compared only after a success; what a refused text leaves in it is not part of
    // the contract.
    if (c.bytes) {
      EXPECT_EQ(out, *c.bytes) << c.text;
    }
  }
}

TEST(Hex, LenientDecodingSkipsPairsThatAreNoByte) {
  const struct {
    std::string_view text;
    Bytes bytes;
  } cases[] = {
      {"00ff", {0x00, 0xff}},
      {"+5a5", {0x05, 0xa5}},  // a plus sign and one digit: that digit's value
      {"zz01", {0x01}},        // a pair that is no byte is skipped
      {"0+01", {0x01}},        // the plus sign only leads a pair
      {"a5f", {0xa5}},         // the last single character is skipped
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_decode_lenient(c.text), c.bytes) << c.text;
    std::array<std::uint8_t, 2> out{};
    // The exact form succeeds when the bytes left after skipping fill the array, whatever the
    // text's length: "zz01" has four characters but yields one byte, so it fails.
    EXPECT_EQ(hex_decode_lenient_exact(c.text, out), c.bytes.size() == out.size()) << c.text;
  }
  std::array<std::uint8_t, 2> out{};
  ASSERT_TRUE(hex_decode_lenient_exact("+5zza5", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0x05, 0xa5}));
  EXPECT_FALSE(hex_decode_lenient_exact("00112233", out)) << "more bytes than the key holds";
}

TEST(Base64, PaddedUnpaddedAndUrlSafeForms) {
  // The bits 11111011 11111111 split into 62, 63 and 1111 padded with two zero bits, which is 60:
  // "+/8". These bytes use both characters in which the URL alphabet differs. A final '9' is 61
  // and would set an unused bit.
  const std::string text = "\xfb\xff";
  EXPECT_EQ(base64_encode(std::string_view(text)), "+/8=");
  EXPECT_EQ(bytes_or_none(base64_decode("+/8=")), Bytes({0xfb, 0xff}));
  EXPECT_FALSE(base64_decode("+/8")) << "padding is required";
  EXPECT_FALSE(base64_decode("+/9=")) << "unused bits must be zero";
  EXPECT_EQ(bytes_or_none(base64_decode_unpadded("+/8")), Bytes({0xfb, 0xff}));
  EXPECT_FALSE(base64_decode_unpadded("+/8="));
  EXPECT_EQ(bytes_or_none(base64url_decode_unpadded("-_8")), Bytes({0xfb, 0xff}));
  EXPECT_FALSE(base64url_decode_unpadded("+/8"));
}

}  // namespace
}  // namespace halvex::base
