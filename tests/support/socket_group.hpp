#pragma once

// What the socket permission tests need from the machine: a group the files can be given, and a
// file-creation mask of the test's choosing.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace halvex::test_support {

// A group of /etc/group that this process may give its files, preferring one other than the
// group new files get anyway, so that the change shows: any group for root, else a
// supplementary group; the primary group when there is no other.
struct SocketGroup {
  std::string name;
  gid_t id;
};
std::optional<SocketGroup> group_to_apply();

// Makes `dir` a socket directory shared with `group`, as a socket group's is: root's, of that
// group, mode 0770, which a stranger of the group (test_support::StrangerListener) reaches
// through `parent` once that is mode 0711. Whether every change was made.
bool share_socket_dir(const std::filesystem::path& parent, const std::filesystem::path& dir,
                      gid_t group);

// Makes `dir`, a new directory inside `parent`, a socket directory shared with the group that
// group_to_apply gives (share_socket_dir), for a stranger of that group to bind in: that group's
// id, or none when there is no such group or a change could not be made.
std::optional<gid_t> shared_socket_dir(const std::filesystem::path& parent,
                                       const std::filesystem::path& dir);

// Sets the process's file-creation mask for as long as it lives.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

}  // namespace halvex::test_support
