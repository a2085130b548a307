/*
 * Finds a group this process can give to its files, opens a socket directory to it, and swaps the
 * process umask for a scope. shared_socket_dir takes the group from group_to_apply, creates the
 * directory and leaves modes and ownership to share_socket_dir.
 */
#include "support/socket_group.hpp"

#include "host/socket_permissions.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace halvex::test_support {

bool share_socket_dir(const std::filesystem::path& parent, const std::filesystem::path& dir,
                      gid_t group) {
  // Stops at the first call that fails; changes already made stay in place.
  return ::chmod(parent.c_str(), 0711) == 0 && ::chown(dir.c_str(), 0, group) == 0 &&
         ::chmod(dir.c_str(), 0770) == 0;
}

std::optional<gid_t> shared_socket_dir(const std::filesystem::path& parent,
                                       const std::filesystem::path& dir) {
  const auto group = group_to_apply();
  std::error_code error;
  // create_directory also returns false for a directory that already exists, so that case gives
  // none too.
  if (!group || !std::filesystem::create_directory(dir, error)) return std::nullopt;
  if (!share_socket_dir(parent, dir, group->id)) return std::nullopt;
  return group->id;
}

std::optional<SocketGroup> group_to_apply() {
  std::vector<gid_t> others;
  if (::geteuid() == 0) {
    for (gid_t id = 1; id < 100; ++id) others.push_back(id);
  } else {
    // With size 0, getgroups only returns the count; the second call fills the list.
    others.resize(static_cast<std::size_t>(::getgroups(0, nullptr)));
    others.resize(
        static_cast<std::size_t>(::getgroups(static_cast<int>(others.size()), others.data())));
  }
  // Moving the process's own group to the end makes it the last choice.
  std::erase(others, ::getegid());
  others.push_back(::getegid());
  for (const gid_t id : others) {
    const group* entry = ::getgrgid(id);
    if (entry == nullptr) continue;
    // halvex reads /etc/group itself; the group must be listed there under this id.
    if (host::find_group_id("/etc/group", entry->gr_name) != id) continue;
    return SocketGroup{entry->gr_name, id};
  }
  return std::nullopt;
}

// umask returns the mask it replaces, which the destructor puts back.
UmaskScope::UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
UmaskScope::~UmaskScope() { ::umask(previous_); }

}  // namespace halvex::test_support
