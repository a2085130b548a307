#pragma once

// Where halvex keeps its files: the runtime, data, config, cache and state directories (for the
// socket directories searched for vantles see vantle_socket_dirs.hpp, for the Neural API server's
// socket neural_api_socket.hpp, for vantle executables vantle_binary.hpp). Every call reads the
// environment and the file system afresh; nothing is cached.
//
// Environment variables are read as text: unset or not valid UTF-8 counts as absent, the empty
// text is present and empty. Paths join with the usual rules: an absolute second part replaces
// the first, and joining onto an empty first part gives the second part alone.

#include <boost/system/result.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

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
  // their paths yet (the runtime directory, which holds sockets, by create_socket_dir).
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

namespace system_paths_testing {
// The user database's home directory of the current user, or none.
using HomeLookup = std::optional<std::filesystem::path> (*)();
// Replaces the user-database lookup (nullptr restores the real one); returns the previous
// replacement, nullptr when none was set.
HomeLookup replace_home_lookup(HomeLookup lookup);
}  // namespace system_paths_testing

}  // namespace halvex::host
