#pragma once

// Cells of the plain-text tables the command-line modes print: a text padded with blanks to a
// width counted in characters (not bytes), never cut, so a longer value pushes the rest of its
// line to the right.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvex::cli {

// `text` followed by blanks up to `width` characters.
std::string cell_left(std::string_view text, std::size_t width);
// Blanks up to `width` characters followed by `text`.
std::string cell_right(std::string_view text, std::size_t width);

}  // namespace halvex::cli
