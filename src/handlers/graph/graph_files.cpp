#include "handlers/graph/graph_files.hpp"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace halvex::graph_handlers {

namespace fs = std::filesystem;

namespace {

using DirectoryKey = std::pair<dev_t, ino_t>;

// The device and inode of the directory at `path`, symbolic links followed; none when the path
// is not a directory or cannot be examined.
std::optional<DirectoryKey> directory_key(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return DirectoryKey{info.st_dev, info.st_ino};
}

bool has_toml_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "toml";
}

// `walking` holds the directories from the root of the walk down to `dir`: entering one of them
// again would go round for ever.
void collect_below(const fs::path& dir, std::set<DirectoryKey>& walking,
                   std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) return;
    const fs::path path = dir / entries->path().filename();
    if (const auto key = directory_key(path)) {
      if (walking.insert(*key).second) {
        collect_below(path, walking, out);
        walking.erase(*key);
      }
      continue;
    }
    if (has_toml_extension(path.filename().native())) out.push_back(path);
  }
}

}  // namespace

void collect_toml_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::set<DirectoryKey> walking;
  if (const auto key = directory_key(dir)) walking.insert(*key);
  collect_below(dir, walking, out);
}

}  // namespace halvex::graph_handlers
