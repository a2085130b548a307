#pragma once

// The permission and group rules of halvex's sockets, which let every process of the local
// composition (all members of one group) reach them while other users cannot.
//
// Socket files get mode 0660 and socket directories 0770, both the group named by
// VELLIX_SOCKET_GROUP ("vellix" when unset). The owner of a path is never changed. Permission and
// group changes are best effort: when they fail the socket stays usable under the process's
// default mode and group. They log under the listener's target, where they were first reported.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace halvex::host {

// What a mode change applies to.
enum class UnixPathKind {
  Socket,     // a socket file: 0660
  Directory,  // a socket directory: 0770
};

// Paths that no system call can take.
enum class PathError {
  UnexpectedNul = 1,  // "file name contained an unexpected NUL byte"
};
const boost::system::error_category& path_error_category();
inline boost::system::error_code make_error_code(PathError error) {
  return {static_cast<int>(error), path_error_category()};
}

}  // namespace halvex::host

template <>
struct boost::system::is_error_code_enum<halvex::host::PathError> : std::true_type {};

namespace halvex::host {

// Sets the mode of `path` (following symbolic links) to 0660 for a socket, 0770 for a
// directory, repeating the change while a signal interrupts it. Fails with the operating-system
// error, or PathError::UnexpectedNul for a path holding a zero byte.
boost::system::result<void> set_unix_permissions(UnixPathKind kind,
                                                 const std::filesystem::path& path);

// Mode 0660 (a failure is logged at warn level) and then the socket group; never fails.
void set_socket_permissions(const std::filesystem::path& path);
// Mode 0770 and then the socket group; failures are logged at debug level; never fails.
void set_socket_dir_permissions(const std::filesystem::path& path);
// Gives `path` the socket group, leaving its owner alone. A group missing from /etc/group or a
// refused change is logged at debug level; never fails.
void set_socket_group(const std::filesystem::path& path);

// Creates the socket directory `dir` when nothing is at its path, the one way every creator of
// a socket directory makes it: the missing parents with `parents_mode`, the directory itself
// private (0700) and then given mode 0770 and the socket group as set_socket_dir_permissions
// does, so neither the umask nor the moment between the two steps opens it to others. The path
// is taken in its normalized form ("/run/x/" and "/run/x/." make /run/x). A directory already
// there is left as it is; something else there, or below a file, is std::errc::not_a_directory.
// Answers the creation's failure; a path found missing is given the permissions even then (their
// own failure is logged, see set_socket_dir_permissions).
std::error_code create_socket_dir(const std::filesystem::path& dir, mode_t parents_mode = 0777);

// Whether a well-known directory under /tmp may hold halvex's sockets.
enum class TmpDirClaim {
  Usable,   // a directory of this user that others cannot write to
  Refused,  // made by someone else first, open to others, or not a directory
};

// A well-known directory under /tmp can have been made by anyone first: it is used only when it
// (and a symbolic link in its place) belongs to this user and others cannot write to it. One that
// does not exist yet is created private (mode 0700, missing parents with the usual 0777); fails
// with the operating-system error when that creation fails. Logs nothing: the caller says why it
// skips a refused one under its own target.
boost::system::result<TmpDirClaim> claim_private_tmp_dir(const std::filesystem::path& dir);

// The name of the socket group: VELLIX_SOCKET_GROUP, else "vellix".
std::string socket_group_name();

// The id of the group named `group_name` in a file of /etc/group's format: the third field of
// the first line (split at every ':', without its "\n" or "\r\n") that has at least three fields
// and whose first field is the name. None when no line matches before the end of the file, a
// read error or the first line that is not valid UTF-8, when the file cannot be read, or when
// the matching line's id does not parse (see parse_group_id).
std::optional<std::uint32_t> find_group_id(const std::filesystem::path& group_file,
                                           std::string_view group_name);
// An unsigned 32-bit decimal number with an optional leading '+'; none for an empty field, a
// lone sign, any other character or a value above 4294967295.
std::optional<std::uint32_t> parse_group_id(std::string_view field);

}  // namespace halvex::host
