/*
 * Creates socket directories and gives sockets and their directories the mode and group that let
 * group members in. A mode change is tried first and the group change follows whatever its
 * outcome; both only log their failures, while creating a directory reports its error to the
 * caller. The group name is turned into an id by reading the group file line by line at each call,
 * so nothing is cached between calls. Directories under /tmp take a separate path that checks
 * ownership instead of changing modes or groups.
 */
#include "host/socket_permissions.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/path_form.hpp"
#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"

#include <spdlog/spdlog.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultSocketGroup = "vellix";
constexpr const char* kGroupFile = "/etc/group";
constexpr mode_t kSocketMode = 0660;
constexpr mode_t kDirectoryMode = 0770;

std::shared_ptr<spdlog::logger> socket_permissions_logger() {
  return base::module_logger(base::log_targets::kCoreIpcListener);
}

boost::system::error_code last_os_error() { return {errno, boost::system::system_category()}; }

// System calls take the path as a C string and would stop at the zero byte: for "/run/a", NUL, "b"
// they would change "/run/a" instead. Hence the check before chmod and chown.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

class PathErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "halvex.path"; }
  std::string message(int value) const override {
    switch (static_cast<PathError>(value)) {
      case PathError::UnexpectedNul:
        return "file name contained an unexpected NUL byte";
    }
    return "unknown path error";
  }
};

// Nothing when nothing is at `path`; otherwise no error for a directory and
// std::errc::not_a_directory for anything else.
std::optional<std::error_code> directory_or_error(const fs::path& path) {
  struct stat info {};
  // A failed stat of whatever cause, a refused one included, counts as nothing there; the mkdir
  // that follows then reports the real error.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return std::error_code();
  return std::make_error_code(std::errc::not_a_directory);
}

// Like create_directories, each directory made with `mode` (before the umask).
std::error_code make_directories(const fs::path& dir, mode_t mode) {
  // Ends the recursion for a relative path: the parent of "a" is the empty path.
  if (dir.empty()) return {};
  if (auto there = directory_or_error(dir)) return *there;
  // The root directory is its own parent, so this comparison keeps the recursion from running
  // forever.
  if (const fs::path parent = dir.parent_path(); parent != dir) {
    if (auto error = make_directories(parent, mode)) return error;
  }
  // EEXIST means that another process made the directory after the check above, which serves just
  // as well.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace

const boost::system::error_category& path_error_category() {
  // Boost tells categories without an id apart by their address, so the codes made from PathError
  // must all refer to this one object.
  static const PathErrorCategory category;
  return category;
}

boost::system::result<void> set_unix_permissions(UnixPathKind kind, const fs::path& path) {
  if (has_nul(path)) return make_error_code(PathError::UnexpectedNul);
  const mode_t mode = kind == UnixPathKind::Socket ? kSocketMode : kDirectoryMode;
  while (::chmod(path.c_str(), mode) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

void set_socket_permissions(const fs::path& path) {
  if (auto set = set_unix_permissions(UnixPathKind::Socket, path); !set) {
    socket_permissions_logger()->warn("Failed to set socket permissions on {}: {}",
                                      base::path_text(path), set.error().message());
  }
  // Tried even when the mode change failed, as the two do not depend on each other.
  set_socket_group(path);
}

void set_socket_dir_permissions(const fs::path& path) {
  if (auto set = set_unix_permissions(UnixPathKind::Directory, path); !set) {
    socket_permissions_logger()->debug("Failed to set dir permissions on {}: {}",
                                       base::path_text(path), set.error().message());
  }
  set_socket_group(path);
}

std::error_code create_socket_dir(const fs::path& typed, mode_t parents_mode) {
  const fs::path dir = base::normalized_path(typed);
  // The empty path stands for the working directory, which exists.
  if (dir.empty()) return {};
  if (auto there = directory_or_error(dir)) return *there;
  // Only the parents get parents_mode. For "/run/a/b" with "/run" present, this makes "/run/a",
  // and the mkdir below makes "b" with 0700.
  std::error_code error = make_directories(dir.parent_path(), parents_mode);
  if (!error && ::mkdir(dir.c_str(), 0700) != 0) {
    // Made by someone else meanwhile: as good as found there.
    error = errno == EEXIST ? directory_or_error(dir).value_or(std::error_code())
                            : std::error_code(errno, std::generic_category());
  }
  set_socket_dir_permissions(dir);
  return error;
}

boost::system::result<TmpDirClaim> claim_private_tmp_dir(const fs::path& dir) {
  struct stat link_info {};
  // lstat looks at the link itself, so a dangling link counts as present and is judged below
  // rather than created over.
  if (::lstat(dir.c_str(), &link_info) != 0) {
    std::error_code ignored;
    // The error can be dropped because the mkdir below fails too when the parent is missing, and
    // its error is returned.
    fs::create_directories(dir.parent_path(), ignored);
    // Losing the race to another creator is no error here: the second lstat and the ownership
    // tests decide about what that creator left.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_os_error();
    if (::lstat(dir.c_str(), &link_info) != 0) return last_os_error();
  }
  const uid_t me = ::geteuid();
  struct stat info {};
  // lstat's answer judges the link's owner and stat's judges the target, so both must pass.
  // Another user's link to a directory of ours is refused, and so is our own directory with mode
  // 0777.
  const bool usable = (!S_ISLNK(link_info.st_mode) || link_info.st_uid == me) &&
                      ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                      info.st_uid == me && (info.st_mode & S_IWOTH) == 0;
  return usable ? TmpDirClaim::Usable : TmpDirClaim::Refused;
}

std::string socket_group_name() {
  return host::env_text("VELLIX_SOCKET_GROUP").value_or(kDefaultSocketGroup);
}

std::optional<std::uint32_t> parse_group_id(std::string_view field) {
  // from_chars accepts no "+", so it is removed first. A sign after it still fails, since an
  // unsigned parse takes no "-".
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), id);
  // The end must be reached as well: "10a" parses as 10 but stops at the "a" and gives none.
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return id;
}

std::optional<std::uint32_t> find_group_id(const fs::path& group_file,
                                           std::string_view group_name) {
  std::ifstream in(group_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // A line ends at "\n" or "\r\n"; a last line without "\n" keeps whatever it ends with.
    if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    if (!base::is_valid_utf8(line)) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    // Empty fields are kept, so positions stay fixed: "vellix::990:" gives "vellix", "", "990" and
    // "", with the id still third.
    for (;;) {
      const auto colon = rest.find(':');
      fields.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (fields.size() >= 3 && fields[0] == group_name) return parse_group_id(fields[2]);
  }
  return std::nullopt;
}

void set_socket_group(const fs::path& path) {
  const std::string group = socket_group_name();
  // Only this file is consulted, so a group known solely to a directory service counts as not
  // found.
  const auto id = find_group_id(kGroupFile, group);
  if (!id) {
    socket_permissions_logger()->debug("Group '{}' not found \u2014 {} retains default ownership",
                                       group, base::path_text(path));
    return;
  }
  if (has_nul(path)) {
    socket_permissions_logger()->debug("chown :{} on {} failed (non-fatal): {}", group,
                                       base::path_text(path),
                                       make_error_code(PathError::UnexpectedNul).message());
    return;
  }
  // chown follows symbolic links; uid -1 leaves the owner as it is.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*id)) != 0) {
    socket_permissions_logger()->debug("chown :{} on {} failed (non-fatal): {}", group,
                                       base::path_text(path), last_os_error().message());
  }
}

}  // namespace halvex::host
