/*
 * Pins the byte layout of the wire format by comparing written values with literal hexadecimal and
 * reading them back. It covers integers, text, byte strings, floats and options, then the framing
 * around a whole message. Malformed input must come back as a failed result, and finish() must
 * confirm that nothing is left unread.
 */
#include "vantle_sdk/wire.hpp"

#include "wire_bytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvex::vantle_sdk {
namespace {

using testing::hex_bytes;
using testing::to_hex;

TEST(WireVarint, WritesTheShortestFormAndReadsItBack) {
  // Values up to 250 are a single byte. Above that a tag gives the width of the little-endian
  // number after it: FB for two bytes, FC for four, FD for eight. The cases sit on both sides of
  // each boundary.
  const struct {
    std::uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {250, "FA"},
      {251, "FB FB 00"},
      {65535, "FB FF FF"},
      {65536, "FC 00 00 01 00"},
      {4294967295ULL, "FC FF FF FF FF"},
      {4294967296ULL, "FD 00 00 00 00 01 00 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "FD FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    WireWriter w;
    w.varint(c.value);
    EXPECT_EQ(to_hex(w.bytes()), c.bytes) << c.value;
    WireReader r(w.bytes());
    auto read = r.varint();
    ASSERT_TRUE(read) << c.value;
    EXPECT_EQ(*read, c.value);
    EXPECT_TRUE(r.finish());
  }
}

TEST(WireVarint, ReadsLongerFormsAndRefusesBadTags) {
  // The reader does not insist on the shortest form: 5 is accepted at every width.
  for (const char* longer : {"FB 05 00", "FC 05 00 00 00", "FD 05 00 00 00 00 00 00 00"}) {
    const std::string bytes = hex_bytes(longer);
    WireReader r(bytes);
    auto read = r.varint();
    ASSERT_TRUE(read) << longer;
    EXPECT_EQ(*read, 5U);
  }
  // FE and FF introduce no integer; the other two end before the bytes their tag promises, one of
  // two and three of eight.
  for (const char* bad : {"FE", "FF", "FB 01", "FD 00 00 00"}) {
    const std::string bytes = hex_bytes(bad);
    WireReader r(bytes);
    EXPECT_FALSE(r.varint()) << bad;
  }
  // This is 4294967296, a valid varint but one more than 32 bits can hold.
  const std::string too_wide = hex_bytes("FD 00 00 00 00 01 00 00 00");
  WireReader r(too_wide);
  EXPECT_FALSE(r.u32());
}

TEST(WireZigZag, MapsNegativesToOddNumbers) {
  // A value n of zero or more becomes 2n and a negative one -2n - 1, then a varint. So -126
  // becomes 251, the first value that needs three bytes, and the minimum becomes the largest
  // 64-bit number.
  const struct {
    std::int64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {-2, "03"},
      {-126, "FB FB 00"},
      {std::numeric_limits<std::int64_t>::max(), "FD FE FF FF FF FF FF FF FF"},
      {std::numeric_limits<std::int64_t>::min(), "FD FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    WireWriter w;
    w.zigzag(c.value);
    EXPECT_EQ(to_hex(w.bytes()), c.bytes) << c.value;
    WireReader r(w.bytes());
    auto read = r.zigzag();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.value);
  }
}

TEST(WireValues, FixedFormsOfTextBytesFloatsAndOptions) {
  WireWriter w;
  w.text("hé");
  w.byte_string(std::vector<std::uint8_t>{0x68, 0x69});
  w.f32(1.0F);
  w.option_tag(false);
  w.option_tag(true);
  w.boolean(true);
  // Lengths count bytes, not characters: "hé" is three. The float 1.0 is 0x3F800000 in four
  // little-endian bytes, with no tag before it.
  EXPECT_EQ(to_hex(w.bytes()), "03 68 C3 A9 02 68 69 00 00 80 3F 00 01 01");

  WireReader r(w.bytes());
  EXPECT_EQ(*r.text(), "hé");
  EXPECT_EQ(*r.byte_string(), (Bytes{0x68, 0x69}));
  EXPECT_EQ(*r.f32(), 1.0F);
  EXPECT_FALSE(*r.option_tag());
  EXPECT_TRUE(*r.option_tag());
  EXPECT_TRUE(*r.boolean());
  EXPECT_TRUE(r.finish());
}

TEST(WireValues, RefusesWhatNoWriterProduces) {
  const struct {
    const char* what;
    const char* bytes;
    // Returns whether the read succeeded, not the value read, so a boolean that decodes to false
    // would still count as a success.
    bool (*read)(WireReader&);
  } cases[] = {
      {"boolean 2", "02", [](WireReader& r) { return bool(r.boolean()); }},
      {"option tag 2", "02", [](WireReader& r) { return bool(r.option_tag()); }},
      {"text not UTF-8", "02 C3 28", [](WireReader& r) { return bool(r.text()); }},
      {"text longer than the message", "05 61 62", [](WireReader& r) { return bool(r.text()); }},
      {"byte string longer than the message", "FC 00 00 00 01 61",
       [](WireReader& r) { return bool(r.byte_string()); }},
      {"list count beyond the message", "FD FF FF FF FF FF FF FF 7F 00",
       [](WireReader& r) { return bool(r.count()); }},
      {"index beyond the last variant", "03",
       [](WireReader& r) { return bool(r.index(3, "a call")); }},
      {"float cut short", "00 00 80", [](WireReader& r) { return bool(r.f32()); }},
      {"trace id cut short", "00 00", [](WireReader& r) { return bool(r.array16()); }},
  };
  for (const auto& c : cases) {
    const std::string bytes = hex_bytes(c.bytes);
    // The oversized lengths are 16777216 for the byte string and 9223372036854775807 for the list;
    // both are refused because the message holds far fewer bytes.
    WireReader r(bytes);
    EXPECT_FALSE(c.read(r)) << c.what;
  }
}

TEST(WireValues, AMessageMustBeReadToItsEnd) {
  const std::string bytes = hex_bytes("01 00");
  WireReader r(bytes);
  ASSERT_TRUE(r.boolean());
  auto done = r.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "1 bytes left over after the message");
}

TEST(WireFraming, PrefixesTheBigEndianLengthAndRefusesOversizedMessages) {
  auto framed = frame_message("abc");
  ASSERT_TRUE(framed);
  // The length prefix is big-endian, unlike the integers inside a message.
  EXPECT_EQ(to_hex(*framed), "00 00 00 03 61 62 63");
  // The limit is inclusive and applies to the message without its four-byte prefix.
  EXPECT_TRUE(frame_message(std::string(kMaxFrameBytes, 'x')));
  EXPECT_FALSE(frame_message(std::string(kMaxFrameBytes + 1, 'x')));
}

}  // namespace
}  // namespace halvex::vantle_sdk
