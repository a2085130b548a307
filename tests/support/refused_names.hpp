#pragma once

// Names a client or a graph could give that would lead out of the directory they are joined to
// (or name the directory itself): every place that turns such a name into a path refuses each.

#include <string>
#include <vector>

namespace halvex::test_support {

inline std::vector<std::string> refused_names() {
  return {"",         ".",    "..",   "../../../ESCAPED",    "../outside/quux",
          "sub/name", "/abs", "a\\b", std::string("a\0b", 3)};
}

}  // namespace halvex::test_support
