#pragma once

// How a mask finds its values in a text that holds a backslash, for text_mask.cpp and for the
// tests that count its work.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::base::internal {

// How many times over a text may have been escaped where a masked value is looked for: a peer's
// JSON writer escapes it once (an ASCII-only one writes "ä" as \u00e4), a JSON line that quotes
// that text escapes it again, and a log line or debug form that shows such a line once more.
inline constexpr int kDeepestEscape = 3;

// `text` with every occurrence of one of `values` (ascending, unique, none empty) replaced by
// `mask`, as TextMask::applied describes for a text that holds a backslash: at each place, the
// longest occurrence in the text as it reads through 0 to kDeepestEscape levels of escapes.
// `examined`, when given, grows by the number of characters the search looked at: a byte of the
// text or a character an escape stands for, at any depth, each time it was looked at.
std::string escaped_values_masked(const std::vector<std::string>& values, std::string text,
                                  std::string_view mask, std::size_t* examined = nullptr);

}  // namespace halvex::base::internal
