/*
 * Checks that the case-insensitive comparison and the lowercasing change A to Z alone and leave
 * other bytes untouched.
 */
#include "base/ascii_case.hpp"

#include <gtest/gtest.h>

namespace halvex::base {
namespace {

TEST(EqualsIgnoringAsciiCase, FoldsOnlyTheAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // "[" and "{" are 0x5B and 0x7B, so folding by blindly setting bit 0x20 would wrongly match
  // them.
  const Case cases[] = {
      {"info", "info", true},
      {"INFO", "info", true},
      {"infO", "INFo", true},
      {"", "", true},
      {"info", "infos", false},
      {"info", "inf", false},
      // Bytes 32 apart that are not letters stay apart.
      {"[", "{", false},
      {"@", "`", false},
      {"^", "~", false},
      // No letter outside ASCII is folded.
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The swapped order catches a comparison that is not symmetric, such as one accepting a
    // prefix.
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiLower, LowersOnlyTheAsciiCapitals) {
  EXPECT_EQ(ascii_lower("Application/JSON; Charset=UTF-8"), "application/json; charset=utf-8");
  // "@" and "[" sit directly before "A" and after "Z", so an off-by-one range shows here.
  EXPECT_EQ(ascii_lower("[@\xc3\x89Z]"), "[@\xc3\x89z]");
  EXPECT_EQ(ascii_lower(""), "");
}

}  // namespace
}  // namespace halvex::base
