#include "host/system_paths.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include "base/debug_form.hpp"
#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"
#include "host/internal/path_checks.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace halvex::host {
namespace fs = std::filesystem;
namespace {

using internal::contains_path;
using internal::exists_at;
using internal::fits_in_file_name;

// The fixed fallback socket directory, shared by every user of the machine.
constexpr const char* kTmpSocketDir = "/tmp/vellix";

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kTypesSystemPaths);
}

std::atomic<system_paths_testing::HomeLookup> g_home_lookup{nullptr};

bool is_directory_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

enum class TmpDirStatus { kMissing, kUsable, kRefused };

// A directory under /tmp that halvex picks by its well-known name may have been made by anyone
// first. It is used only when it (and a symbolic link in its place) belongs to this user and
// others cannot write to it.
TmpDirStatus check_tmp_dir(const fs::path& dir) {
  struct stat link_info {};
  struct stat info {};
  if (::lstat(dir.c_str(), &link_info) != 0 || ::stat(dir.c_str(), &info) != 0) {
    return TmpDirStatus::kMissing;
  }
  const uid_t me = ::geteuid();
  const bool ours = info.st_uid == me && (!S_ISLNK(link_info.st_mode) || link_info.st_uid == me);
  if (ours && (info.st_mode & S_IWOTH) == 0) return TmpDirStatus::kUsable;
  logger()->warn("Skipping {}: it belongs to another user or others can write to it", dir.native());
  return TmpDirStatus::kRefused;
}

std::optional<fs::path> user_database_home() {
  if (const auto replacement = g_home_lookup.load()) return replacement();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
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

std::optional<fs::path> resolve_base_dir(const char* xdg_variable, const char* default_sub_path) {
  if (auto xdg = env_text(xdg_variable)) return fs::path(*xdg) / "halvex";
  if (auto home = env_text("HOME")) return fs::path(*home) / default_sub_path / "halvex";
  return under_home(xdg_variable, default_sub_path);
}

// Makes sure something exists at `path`, creating it as a directory (with its missing parents)
// otherwise. The last component gets `mode`, the parents 0777; the umask reduces both.
std::error_code ensure_directory(const fs::path& path, mode_t mode) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The empty path stands for the working directory, which exists.
  if (text.empty() || exists_at(text)) return {};
  const fs::path target(text);
  if (const fs::path parent = target.parent_path(); !parent.empty() && !exists_at(parent)) {
    if (auto error = ensure_directory(parent, 0777)) return error;
  }
  if (::mkdir(target.c_str(), mode) != 0) {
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
  if (auto data = resolve_data_dir()) return *data / "state";
  return std::nullopt;
}

boost::system::result<SystemPaths, SystemPathsError> SystemPaths::from_env() {
  const fs::path runtime = resolve_runtime_dir();
  const auto data = resolve_data_dir();
  const auto config = data ? resolve_config_dir() : std::nullopt;
  const auto cache = config ? resolve_cache_dir() : std::nullopt;
  const auto state = cache ? resolve_state_dir() : std::nullopt;
  if (!state) return SystemPathsError{SystemPathsError::Kind::Unresolved, {}, {}};

  SystemPaths paths{runtime, *data, *config, *cache, *state};
  // The runtime directory holds sockets: no access for others.
  const std::pair<const fs::path*, mode_t> wanted[] = {{&paths.runtime_dir, 0770},
                                                       {&paths.data_dir, 0777},
                                                       {&paths.config_dir, 0777},
                                                       {&paths.cache_dir, 0777},
                                                       {&paths.state_dir, 0777}};
  for (const auto& [dir, mode] : wanted) {
    if (auto error = ensure_directory(*dir, mode)) {
      return SystemPathsError{SystemPathsError::Kind::CreateFailed, base::utf8_lossy(dir->native()),
                              error};
    }
  }
  return paths;
}

SystemPaths SystemPaths::with_fallbacks() {
  SystemPaths paths;
  paths.runtime_dir = resolve_runtime_dir();
  paths.data_dir = resolve_data_dir().value_or("/var/lib/halvex");
  paths.config_dir = resolve_config_dir().value_or("/etc/halvex");
  paths.cache_dir = resolve_cache_dir().value_or("/var/cache/halvex");
  paths.state_dir = resolve_state_dir().value_or("/var/lib/halvex/state");
  return paths;
}

ResolvedSocketDir resolved_socket_dir() {
  return ResolvedSocketDir{SystemPaths::with_fallbacks().runtime_dir, std::chrono::seconds(5)};
}

fs::path socket_path_in(const fs::path& directory, std::string_view name) {
  return directory / fmt::format("{}.sock", name);
}

std::vector<fs::path> socket_dir_candidates() {
  std::vector<fs::path> list;
  if (auto paths = SystemPaths::from_env()) list.push_back(std::move(paths->runtime_dir));

  const auto add = [&](const fs::path& dir) {
    if (!contains_path(list, dir) && exists_at(dir)) list.push_back(dir);
  };
  std::vector<fs::path> refused;
  const auto add_under_tmp = [&](const fs::path& dir) {
    if (contains_path(list, dir) || contains_path(refused, dir)) return;
    switch (check_tmp_dir(dir)) {
      case TmpDirStatus::kUsable:
        list.push_back(dir);
        break;
      case TmpDirStatus::kRefused:
        refused.push_back(dir);
        break;
      case TmpDirStatus::kMissing:
        break;
    }
  };
  // "/tmp/vellix-<suffix>", or "/tmp/vellix" itself for an empty suffix.
  const auto add_tmp_variant = [&](std::string_view suffix, std::string_view source) {
    if (suffix.empty()) return add_under_tmp(kTmpSocketDir);
    if (!fits_in_file_name(suffix)) {
      logger()->warn("Skipping the socket directory named after {}: {} is not a plain name", source,
                     base::debug_quoted(suffix));
      return;
    }
    add_under_tmp(fmt::format("{}-{}", kTmpSocketDir, suffix));
  };

  if (auto dir = env_text("HALVEX_SOCKET_DIR")) add(*dir);
  if (auto xdg = env_text("XDG_RUNTIME_DIR")) {
    add(fs::path(*xdg) / "vellix");
    add(fs::path(*xdg) / "halvex");
  }
  if (auto family = family_id_from_env()) add_tmp_variant(*family, "the family id");
  if (auto user = env_text("USER")) add_tmp_variant(*user, "USER");
  add_tmp_variant("default", "the default family");
  add_under_tmp(kTmpSocketDir);

  // The list is never empty unless the last resort itself belongs to someone else.
  if (list.empty() && !contains_path(refused, kTmpSocketDir)) list.emplace_back(kTmpSocketDir);
  return list;
}

std::string SocketDirsError::message() const { return "No socket directory found"; }

boost::system::result<std::vector<fs::path>, SocketDirsError> socket_dirs_from_params(
    const boost::json::value* params) {
  if (params != nullptr && params->is_object()) {
    if (const auto* dir = params->as_object().if_contains("socket_dir");
        dir != nullptr && dir->is_string()) {
      return std::vector<fs::path>{fs::path(std::string(dir->as_string()))};
    }
  }
  auto dirs = socket_dir_candidates();
  if (dirs.empty()) return SocketDirsError{};
  return dirs;
}

bool names_neural_api_socket(std::string_view path_or_name) {
  return path_or_name.find("neural-api") != std::string_view::npos ||
         path_or_name.find("halvex-neural") != std::string_view::npos;
}

std::optional<std::string> vantle_of_socket_file(std::string_view file_name) {
  constexpr std::string_view kSocketSuffix = ".sock";
  if (!base::is_valid_utf8(file_name) || !file_name.ends_with(kSocketSuffix)) return std::nullopt;
  if (names_neural_api_socket(file_name)) return std::nullopt;
  const std::string_view stem = file_name.substr(0, file_name.size() - kSocketSuffix.size());
  return std::string(stem.substr(0, stem.find('-')));
}

std::optional<fs::path> neural_api_socket_path(std::string_view family_id,
                                               const std::optional<fs::path>& explicit_path) {
  if (explicit_path && exists_at(*explicit_path)) return *explicit_path;
  if (auto from_env = env_text("NEURAL_API_SOCKET"); from_env && exists_at(*from_env)) {
    return fs::path(*from_env);
  }
  const bool family_fits = fits_in_file_name(family_id);
  const std::string family_socket = fmt::format("neural-api-{}", family_id);
  // Where a server of this gate puts the socket by default, HALVEX_SOCKET_DIR first.
  if (family_fits) {
    if (auto path = socket_path_in(resolve_runtime_dir(), family_socket); exists_at(path)) {
      return path;
    }
  }
  if (check_tmp_dir(kTmpSocketDir) == TmpDirStatus::kUsable) {
    if (family_fits) {
      if (auto path = socket_path_in(kTmpSocketDir, family_socket); exists_at(path)) return path;
    }
    if (auto path = socket_path_in(kTmpSocketDir, "neural-api"); exists_at(path)) return path;
  }
  return std::nullopt;
}

namespace system_paths_testing {
HomeLookup replace_home_lookup(HomeLookup lookup) { return g_home_lookup.exchange(lookup); }
}  // namespace system_paths_testing

}  // namespace halvex::host
