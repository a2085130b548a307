/*
 * Judges a directory at a well-known name by owner and permissions, looking both at the name
 * itself and at what it leads to.
 */
#include "host/internal/path_checks.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <spdlog/spdlog.h>

#include <sys/types.h>
#include <unistd.h>

namespace halvex::host::internal {

TmpDirStatus check_tmp_dir(const std::filesystem::path& dir) {
  struct stat link_info {};
  struct stat info {};
  if (::lstat(dir.c_str(), &link_info) != 0 || ::stat(dir.c_str(), &info) != 0) {
    return TmpDirStatus::kMissing;
  }
  const uid_t me = ::geteuid();
  // A symbolic link must be this user's too, because whoever owns it can point it at another
  // directory later.
  const bool ours = info.st_uid == me && (!S_ISLNK(link_info.st_mode) || link_info.st_uid == me);
  if (ours && (info.st_mode & S_IWOTH) == 0) return TmpDirStatus::kUsable;
  base::module_logger(base::log_targets::kTypesSystemPaths)
      ->warn("Skipping {}: it belongs to another user or others can write to it", dir.native());
  return TmpDirStatus::kRefused;
}

}  // namespace halvex::host::internal
