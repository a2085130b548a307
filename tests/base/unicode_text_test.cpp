#include "base/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace halvex::base {
namespace {

// A sequence placed after runs of ASCII of every length around a word's width, so that it falls
// at each offset within a word and at both ends of the text.
TEST(Utf8Text, ValidityAndReplacementDoNotDependOnWhereASequenceFalls) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string sequence;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"two-byte character", "\xC3\xA9", true, "\xC3\xA9"},
      {"four-byte character", "\xF0\x9F\x93\xA1", true, "\xF0\x9F\x93\xA1"},
      {"byte that never starts one", "\xFF", false, kReplacement},
      {"truncated three-byte character", "\xE2\x82", false, kReplacement},
      {"overlong form", "\xC0\xAF", false, kReplacement + kReplacement},
      {"surrogate", "\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},
      {"lone continuation byte", "\x80", false, kReplacement},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0, 1, 9}) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " bytes, " +
                     std::to_string(after) + " after it");
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid);
        EXPECT_EQ(utf8_lossy(text), std::string(before, 'a') + c.lossy + std::string(after, 'b'));
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_EQ(utf8_lossy(""), "");
  EXPECT_TRUE(is_valid_utf8(std::string(40, 'x')));
  EXPECT_EQ(utf8_lossy(std::string(40, 'x')), std::string(40, 'x'));
}

// A kept prefix ends before a character it would split, wherever the limit falls in it.
TEST(Utf8Text, APrefixNeverSplitsACharacter) {
  // a, b, é (2 bytes), c, 📡 (4 bytes), d: the limit and the bytes kept.
  const std::string text = "ab\u00E9c\U0001F4E1d";
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 2},   {3, 2},
                                                       {4, 4}, {5, 5}, {6, 5},   {7, 5},
                                                       {8, 5}, {9, 9}, {10, 10}, {100, 10}};
  for (const auto& [limit, kept] : cases) {
    EXPECT_EQ(utf8_prefix(text, limit), text.substr(0, kept)) << limit;
  }
  // Bytes that start no character are cut where the limit falls.
  EXPECT_EQ(utf8_prefix("\x80\x80\x80\x80\x80", 2), "\x80\x80");
}

}  // namespace
}  // namespace halvex::base
