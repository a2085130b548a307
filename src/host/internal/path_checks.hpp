#pragma once

// Path checks that the host's path and socket rules share: whether something is there, whether a
// list already names a directory, whether a name stays one file-name component, and whether a
// well-known directory under /tmp may be trusted.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

namespace halvex::host::internal {

// Something exists at the path, following symbolic links. Any error counts as nothing there.
inline bool exists_at(const std::filesystem::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

inline bool is_directory_at(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The components of a path as the comparison of socket directories sees them: repeated and
// trailing "/" make no difference, and neither does a "." other than a leading one.
inline std::vector<std::string_view> components(const std::filesystem::path& path) {
  const std::string_view text = path.native();
  std::vector<std::string_view> parts;
  if (!text.empty() && text.front() == '/') parts.push_back("/");
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view piece = text.substr(at, end - at);
    if (!piece.empty() && (piece != "." || (at == 0 && parts.empty()))) parts.push_back(piece);
    at = end + 1;
  }
  return parts;
}

inline bool contains_path(const std::vector<std::filesystem::path>& list,
                          const std::filesystem::path& path) {
  const auto wanted = components(path);
  return std::any_of(list.begin(), list.end(), [&](const std::filesystem::path& entry) {
    return components(entry) == wanted;
  });
}

// A text that stays one file-name component when it is put after a fixed prefix.
inline bool fits_in_file_name(std::string_view text) {
  return text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// The fixed fallback socket directory, shared by every user of the machine.
inline constexpr const char* kTmpSocketDir = "/tmp/vellix";

enum class TmpDirStatus { kMissing, kUsable, kRefused };

// A directory under /tmp that halvex picks by its well-known name may have been made by anyone
// first. It is used only when it (and a symbolic link in its place) belongs to this user and
// others cannot write to it; a refused one is named in a warning.
TmpDirStatus check_tmp_dir(const std::filesystem::path& dir);

}  // namespace halvex::host::internal
