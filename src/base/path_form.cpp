/*
 * Rebuilds a path from its text alone, piece by piece between slashes, without asking the file
 * system anything.
 */
#include "base/path_form.hpp"

#include <string>
#include <string_view>

namespace halvex::base {

std::filesystem::path normalized_path(const std::filesystem::path& path) {
  const std::string_view text = path.native();
  if (text.empty()) return {};
  const bool absolute = text.front() == '/';
  std::string out = absolute ? "/" : "";
  std::size_t at = 0;
  while (at < text.size()) {
    // After the last slash find gives npos; the size then stands in, and the step past it ends the
    // loop.
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view piece = text.substr(at, end - at);
    if (!piece.empty() && piece != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(piece);
    }
    at = end + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace halvex::base
