#pragma once

// Where halvex keeps its files and where it looks for sockets (for vantle executables see
// vantle_binary.hpp). Every call reads the environment and the file system afresh; nothing is
// cached.
//
// Environment variables are read as text: unset or not valid UTF-8 counts as absent, the empty
// text is present and empty. Paths join with the usual rules: an absolute second part replaces
// the first, and joining onto an empty first part gives the second part alone.

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace halvex::host {

// Why SystemPaths::from_env failed. Never shown to a user: every caller falls back instead.
struct SystemPathsError {
  enum class Kind {
    Unresolved,    // a directory cannot be determined (no home directory was found)
    CreateFailed,  // creating `path` failed with `error`
  };

  Kind kind = Kind::Unresolved;
  std::string path;
  std::error_code error;
};

// The five system directories.
struct SystemPaths {
  std::filesystem::path runtime_dir;  // sockets and other run-time files
  std::filesystem::path data_dir;     // persistent data
  std::filesystem::path config_dir;   // configuration
  std::filesystem::path cache_dir;    // re-creatable caches
  std::filesystem::path state_dir;    // persistent state

  // The five directories resolved from the environment and created when nothing exists at
  // their paths yet (the runtime directory, which holds sockets, with mode 0770 at most).
  static boost::system::result<SystemPaths, SystemPathsError> from_env();
  // The five directories resolved from the environment, a directory that cannot be determined
  // replaced by its fixed fallback; creates nothing and never fails.
  static SystemPaths with_fallbacks();

  friend bool operator==(const SystemPaths&, const SystemPaths&) = default;
};

// HALVEX_SOCKET_DIR unchanged, else XDG_RUNTIME_DIR/vellix, else /run/vellix.
std::filesystem::path resolve_runtime_dir();
// XDG_<X>_HOME/halvex, else HOME/<default>/halvex, else the same under the home directory of
// the user database (an absolute XDG value still wins there); none without a home directory.
std::optional<std::filesystem::path> resolve_data_dir();
std::optional<std::filesystem::path> resolve_config_dir();
std::optional<std::filesystem::path> resolve_cache_dir();
// XDG_STATE_HOME/halvex, else HOME/.local/state/halvex, else the data directory's "state".
std::optional<std::filesystem::path> resolve_state_dir();

// The runtime directory of SystemPaths::with_fallbacks with the 5-second duration that goes
// with it.
struct ResolvedSocketDir {
  std::filesystem::path socket_dir;
  std::chrono::seconds duration;
};
ResolvedSocketDir resolved_socket_dir();

// "<directory>/<name>.sock".
std::filesystem::path socket_path_in(const std::filesystem::path& directory, std::string_view name);

// The socket directories to search for vantle sockets, in order of preference, each once: the
// runtime directory of SystemPaths::from_env (which creates the system directories),
// HALVEX_SOCKET_DIR, XDG_RUNTIME_DIR/vellix, XDG_RUNTIME_DIR/halvex, then /tmp/vellix-<family>,
// /tmp/vellix-<user>, /tmp/vellix-default and /tmp/vellix. All but the first are listed only
// when something exists there; a directory under /tmp is listed only when it belongs to this
// user and others cannot write to it. When nothing else is listed the list is /tmp/vellix alone,
// unless that exists and fails the same test: the list is then empty.
std::vector<std::filesystem::path> socket_dir_candidates();

struct SocketDirsError {
  // "No socket directory found"
  std::string message() const;
};

// The request's "socket_dir" string parameter as the one directory, unchecked; without one the
// socket directory candidates. `params` may be null (no parameters).
boost::system::result<std::vector<std::filesystem::path>, SocketDirsError> socket_dirs_from_params(
    const boost::json::value* params);

// Whether a socket path or file name is a Neural API server's ("neural-api" or "halvex-neural"
// in it). Such a socket is never a vantle: scans of the socket directories pass it over.
bool names_neural_api_socket(std::string_view path_or_name);

// The vantle a socket file of a socket directory stands for: the name without ".sock", cut
// before its first "-" ("ferrox-alpha.sock" is ferrox's). None for a name that is not valid
// UTF-8 or does not end in ".sock", and for a Neural API server's socket: it lists every
// capability it routes, and taken as their provider two servers would hand calls back and forth
// without end.
std::optional<std::string> vantle_of_socket_file(std::string_view file_name);

// The first of these at which something exists: `explicit_path`, NEURAL_API_SOCKET, the runtime
// directory's "neural-api-<family>.sock", then "neural-api-<family>.sock" and "neural-api.sock"
// in /tmp/vellix (only when /tmp/vellix belongs to this user and others cannot write to it).
std::optional<std::filesystem::path> neural_api_socket_path(
    std::string_view family_id, const std::optional<std::filesystem::path>& explicit_path);

namespace system_paths_testing {
// The user database's home directory of the current user, or none.
using HomeLookup = std::optional<std::filesystem::path> (*)();
// Replaces the user-database lookup (nullptr restores the real one); returns the previous
// replacement, nullptr when none was set.
HomeLookup replace_home_lookup(HomeLookup lookup);
}  // namespace system_paths_testing

}  // namespace halvex::host
