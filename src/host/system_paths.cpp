/*
 * Works out the directories halvex uses from the environment and can create them. Data, config and
 * cache share one lookup: variables readable as text come first, then the raw bytes of the same
 * variables, with the user database as the last source of a home. State has its own order and
 * falls back on the data directory. from_env resolves all five before it creates any, while
 * with_fallbacks fills each gap with a fixed path.
 */
#include "host/system_paths.hpp"

#include "base/path_form.hpp"
#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"
#include "host/internal/path_checks.hpp"
#include "host/socket_permissions.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace halvex::host {
namespace fs = std::filesystem;
namespace {

using internal::exists_at;
using internal::is_directory_at;

std::atomic<system_paths_testing::HomeLookup> g_home_lookup{nullptr};

std::optional<fs::path> user_database_home() {
  if (const auto replacement = g_home_lookup.load()) return replacement();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, hence the 16384.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry does not fit. From 16384 the buffer doubles up to 1 MiB; ERANGE at
    // that size falls through and counts as no home.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry gives rc 0 and a null `found`, so both are tested.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into `buffer`, so the path must copy it before the return.
    return fs::path(found->pw_dir);
  }
}

// The home-directory rule: HOME as raw bytes when set and not empty, else the user database;
// under it the default sub-path, unless the XDG variable (raw bytes) holds an absolute path.
std::optional<fs::path> under_home(const char* xdg_variable, const char* default_sub_path) {
  std::optional<fs::path> home;
  if (const char* raw_home = std::getenv("HOME"); raw_home != nullptr && raw_home[0] != '\0') {
    home = fs::path(raw_home);
  } else {
    home = user_database_home();
  }
  if (!home) return std::nullopt;
  const char* raw_xdg = std::getenv(xdg_variable);
  const fs::path base =
      raw_xdg != nullptr && raw_xdg[0] == '/' ? fs::path(raw_xdg) : *home / default_sub_path;
  return base / "halvex";
}

// under_home runs only when neither variable is readable text, so a text HOME wins over an XDG
// value that is not UTF-8.
std::optional<fs::path> resolve_base_dir(const char* xdg_variable, const char* default_sub_path) {
  if (auto xdg = env_text(xdg_variable)) return fs::path(*xdg) / "halvex";
  if (auto home = env_text("HOME")) return fs::path(*home) / default_sub_path / "halvex";
  return under_home(xdg_variable, default_sub_path);
}

// Makes sure something exists at `path`, creating it as a directory (with its missing parents,
// mode 0777 before the umask) otherwise.
std::error_code ensure_directory(const fs::path& path) {
  const fs::path target = base::normalized_path(path);
  // The empty path stands for the working directory, which exists.
  if (target.empty() || exists_at(target)) return {};
  // mkdir makes one level, so parents come first: with only /home/a present, /home/a/.cache/halvex
  // recurses once to make .cache.
  if (const fs::path parent = target.parent_path(); !parent.empty() && !exists_at(parent)) {
    if (auto error = ensure_directory(parent)) return error;
  }
  if (::mkdir(target.c_str(), 0777) != 0) {
    // Saved at once, since the directory check may change errno. EEXIST on a directory means
    // another process made it after the check above, which is success.
    const int error = errno;
    if (error == EEXIST && is_directory_at(target)) return {};
    return std::error_code(error, std::generic_category());
  }
  return {};
}

}  // namespace

fs::path resolve_runtime_dir() {
  if (auto dir = env_text("HALVEX_SOCKET_DIR")) return fs::path(*dir);
  if (auto xdg = env_text("XDG_RUNTIME_DIR")) return fs::path(*xdg) / "vellix";
  return fs::path("/run/vellix");
}

std::optional<fs::path> resolve_data_dir() {
  return resolve_base_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> resolve_config_dir() {
  return resolve_base_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> resolve_cache_dir() { return resolve_base_dir("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> resolve_state_dir() {
  if (auto xdg = env_text("XDG_STATE_HOME")) return fs::path(*xdg) / "halvex";
  if (auto home = env_text("HOME")) return fs::path(*home) / ".local/state" / "halvex";
  // Reached without a text HOME: XDG_DATA_HOME=/srv/d alone gives /srv/d/halvex/state.
  if (auto data = resolve_data_dir()) return *data / "state";
  return std::nullopt;
}

boost::system::result<SystemPaths, SystemPathsError> SystemPaths::from_env() {
  const fs::path runtime = resolve_runtime_dir();
  const auto data = resolve_data_dir();
  // Each lookup runs only if the one before it succeeded, so a `state` with a value proves that
  // all four have one and can be dereferenced below.
  const auto config = data ? resolve_config_dir() : std::nullopt;
  const auto cache = config ? resolve_cache_dir() : std::nullopt;
  const auto state = cache ? resolve_state_dir() : std::nullopt;
  if (!state) return SystemPathsError{SystemPathsError::Kind::Unresolved, {}, {}};

  SystemPaths paths{runtime, *data, *config, *cache, *state};
  const auto fail = [](const fs::path& dir, std::error_code error) {
    return SystemPathsError{SystemPathsError::Kind::CreateFailed, base::utf8_lossy(dir.native()),
                            error};
  };
  // The runtime directory holds sockets: made as every socket directory is.
  if (!exists_at(base::normalized_path(paths.runtime_dir))) {
    if (auto error = create_socket_dir(paths.runtime_dir)) return fail(paths.runtime_dir, error);
  }
  // A failure stops the loop and leaves the directories made so far in place.
  for (const fs::path* dir :
       {&paths.data_dir, &paths.config_dir, &paths.cache_dir, &paths.state_dir}) {
    if (auto error = ensure_directory(*dir)) return fail(*dir, error);
  }
  return paths;
}

SystemPaths SystemPaths::with_fallbacks() {
  SystemPaths paths;
  paths.runtime_dir = resolve_runtime_dir();
  // Each gap is filled on its own: without a home, a set XDG_CONFIG_HOME still counts while data
  // falls back to /var/lib/halvex.
  paths.data_dir = resolve_data_dir().value_or("/var/lib/halvex");
  paths.config_dir = resolve_config_dir().value_or("/etc/halvex");
  paths.cache_dir = resolve_cache_dir().value_or("/var/cache/halvex");
  paths.state_dir = resolve_state_dir().value_or("/var/lib/halvex/state");
  return paths;
}

namespace system_paths_testing {
HomeLookup replace_home_lookup(HomeLookup lookup) { return g_home_lookup.exchange(lookup); }
}  // namespace system_paths_testing

}  // namespace halvex::host
