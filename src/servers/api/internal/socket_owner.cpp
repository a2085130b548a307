/*
 * Compares owners with the effective user id: lstat judges the entry itself, then stat a link's
 * target, so a dangling link is refused.
 */
#include "servers/api/internal/socket_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace halvex::api::internal {

bool owned_by_this_user(const std::filesystem::path& path) {
  const uid_t me = ::geteuid();
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0 || entry.st_uid != me) return false;
  if (!S_ISLNK(entry.st_mode)) return true;
  struct stat target {};
  return ::stat(path.c_str(), &target) == 0 && target.st_uid == me;
}

}  // namespace halvex::api::internal
