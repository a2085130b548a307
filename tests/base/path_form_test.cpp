/*
 * Checks the text that normalized_path gives back: trailing and repeated separators and "." parts
 * go, but ".." stays, so "a/../b/" becomes "a/../b". Results are compared through native(), since
 * path equality works by element and would not notice a doubled separator.
 */
#include "base/path_form.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::base {
namespace {

TEST(NormalizedPath, DropsTrailingAndRepeatedSeparatorsAndDots) {
  const struct {
    std::string given;
    std::string normal;
  } cases[] = {
      {"/p/graphs", "/p/graphs"},
      {"/p/graphs/", "/p/graphs"},
      {"/p/graphs//", "/p/graphs"},
      {"/p/graphs/.", "/p/graphs"},
      {"/p/./graphs/./", "/p/graphs"},
      {"/p//graphs", "/p/graphs"},
      {"./x/", "x"},
      {"x/.", "x"},
      {"a/../b/", "a/../b"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {".", "."},
      {"./", "."},
      {"./.", "."},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_path(c.given).native(), c.normal) << c.given;
  }
}

// What the parent of a typed directory is, once the directory is in that form.
TEST(NormalizedPath, ParentIsTheDirectoryAbove) {
  // Without normalizing, parent_path() of "/p/graphs/" only drops the empty last element and gives
  // "/p/graphs".
  for (const char* given : {"/p/graphs/", "/p/graphs//", "/p/graphs/.", "/p/./graphs"}) {
    EXPECT_EQ(normalized_path(given).parent_path().native(), "/p") << given;
  }
}

}  // namespace
}  // namespace halvex::base
