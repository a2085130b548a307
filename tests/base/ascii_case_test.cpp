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
    EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace halvex::base
