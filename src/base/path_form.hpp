#pragma once

// Paths that users type: "/p/graphs/", "/p/graphs/." and "/p/graphs" all name one directory, but
// std::filesystem takes the first two's parent to be "/p/graphs" itself. A path is brought to one
// form before anything is derived from its parent.

#include <filesystem>

namespace halvex::base {

// `path` without repeated or trailing separators and without "." components: "/p/graphs/",
// "/p/graphs//" and "/p/graphs/." give "/p/graphs", "./x/" gives "x", "//" gives "/". ".." stays
// where it is (a symbolic link before it can make it lead elsewhere than the text says). A path
// of "." components alone gives "."; the empty path stays empty.
std::filesystem::path normalized_path(const std::filesystem::path& path);

}  // namespace halvex::base
