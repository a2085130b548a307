#include "host/vantle_socket_dirs.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"
#include "host/internal/own_socket_names.hpp"
#include "host/internal/path_checks.hpp"
#include "host/system_paths.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace halvex::host {
namespace fs = std::filesystem;
namespace {

using internal::check_tmp_dir;
using internal::contains_path;
using internal::exists_at;
using internal::fits_in_file_name;
using internal::kTmpSocketDir;
using internal::TmpDirStatus;

std::shared_ptr<spdlog::logger> vantle_socket_dirs_logger() {
  return base::module_logger(base::log_targets::kTypesSystemPaths);
}

// owned_by_this_user's rule for an entry whose lstat is `entry` and whose stat, links followed,
// is `target` (none when it leads nowhere; only a link's is asked).
bool owned_by_me(const struct stat& entry, const struct stat* target) {
  const uid_t me = ::geteuid();
  if (entry.st_uid != me) return false;
  return !S_ISLNK(entry.st_mode) || (target != nullptr && target->st_uid == me);
}

// What the rule of may_be_vantle_socket makes of the entry `path`, before a scan knows whether
// it met the file before: the verdict, and the identity of the file the entry leads to, by which
// a scan knows it again (none when it leads nowhere).
struct Examined {
  SocketEntryVerdict verdict;
  std::optional<FileIdentity> identity;
};

FileIdentity identity_of(const struct stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

// Whether the last target of the symbolic link `path` has the name of a gate's own socket: a link
// to another gate's socket, or to this gate's where this process serves none (a doctor), which
// its own name does not tell.
bool leads_to_own_socket_name(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  return !ec && internal::names_own_socket(target.filename().native());
}

// The rule of may_be_vantle_socket, from one lstat (and for a link one stat and the resolution of
// its path), for a scan asks it of every entry: the entry must be this user's (and, for a link,
// what it leads to too), and the file it leads to none of the gate's own sockets.
Examined examine_entry(const fs::path& path) {
  using Kind = SocketEntryVerdict::Kind;
  if (internal::names_own_socket(path.filename().native())) return {{Kind::kOwn}, std::nullopt};
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return {{Kind::kPassed}, std::nullopt};
  // Only a link leads elsewhere than to itself.
  struct stat target = entry;
  if (S_ISLNK(entry.st_mode)) {
    if (::stat(path.c_str(), &target) != 0) return {{Kind::kDangling}, std::nullopt};
    if (leads_to_own_socket_name(path)) return {{Kind::kOwn}, identity_of(target)};
  }
  const FileIdentity identity = identity_of(target);
  if (!owned_by_me(entry, &target)) {
    const uid_t owner = entry.st_uid != ::geteuid() ? entry.st_uid : target.st_uid;
    return {{Kind::kStranger, owner}, identity};
  }
  if (is_own_socket_file(identity)) return {{Kind::kOwn}, identity};
  return {{Kind::kVantle}, identity};
}

}  // namespace

ResolvedSocketDir resolved_socket_dir() {
  return ResolvedSocketDir{SystemPaths::with_fallbacks().runtime_dir, std::chrono::seconds(5)};
}

fs::path socket_path_in(const fs::path& directory, std::string_view name) {
  return directory / fmt::format("{}.sock", name);
}

std::vector<fs::path> socket_dir_candidates() { return socket_dir_candidates(kTmpSocketDir); }

std::vector<fs::path> socket_dir_candidates(const fs::path& tmp_socket_dir) {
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
    if (suffix.empty()) return add_under_tmp(tmp_socket_dir);
    if (!fits_in_file_name(suffix)) {
      vantle_socket_dirs_logger()->warn(
          "Skipping the socket directory named after {}: {} is not a plain name", source,
          base::debug_quoted(suffix));
      return;
    }
    add_under_tmp(fmt::format("{}-{}", tmp_socket_dir.string(), suffix));
  };

  if (auto dir = env_text("HALVEX_SOCKET_DIR")) add(*dir);
  if (auto xdg = env_text("XDG_RUNTIME_DIR")) {
    add(fs::path(*xdg) / "vellix");
    add(fs::path(*xdg) / "halvex");
  }
  if (auto family = family_id_from_env()) add_tmp_variant(*family, "the family id");
  if (auto user = env_text("USER")) add_tmp_variant(*user, "USER");
  add_tmp_variant("default", "the default family");
  add_under_tmp(tmp_socket_dir);

  // The list is never empty unless the last resort itself belongs to someone else.
  if (list.empty() && !contains_path(refused, tmp_socket_dir)) list.emplace_back(tmp_socket_dir);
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

std::optional<std::string> vantle_of_socket_file(std::string_view file_name) {
  constexpr std::string_view kSocketSuffix = ".sock";
  if (!base::is_valid_utf8(file_name) || !file_name.ends_with(kSocketSuffix)) return std::nullopt;
  if (internal::names_own_socket(file_name)) return std::nullopt;
  const std::string_view stem = file_name.substr(0, file_name.size() - kSocketSuffix.size());
  return std::string(stem.substr(0, stem.find('-')));
}

bool owned_by_this_user(const fs::path& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return false;
  if (!S_ISLNK(entry.st_mode)) return owned_by_me(entry, nullptr);
  struct stat target {};
  return owned_by_me(entry, ::stat(path.c_str(), &target) == 0 ? &target : nullptr);
}

bool may_be_vantle_socket(const fs::path& path) {
  return examine_entry(path).verdict.kind == SocketEntryVerdict::Kind::kVantle;
}

bool SocketScan::first_sight(const fs::path& path) {
  const auto identity = file_identity(path);
  return !identity || first_sight(*identity);
}

bool SocketScan::first_sight(FileIdentity identity) {
  if (std::find(seen_.begin(), seen_.end(), identity) != seen_.end()) return false;
  seen_.push_back(identity);
  return true;
}

bool SocketScan::may_be_vantle(const fs::path& path) {
  const SocketEntryVerdict verdict = judge(path);
  if (verdict.kind == SocketEntryVerdict::Kind::kStranger) {
    base::module_logger(base::log_targets::kHostListenerOwner)
        ->warn("{}", stranger_socket_warning(path, verdict.owner));
  }
  return verdict.kind == SocketEntryVerdict::Kind::kVantle;
}

SocketEntryVerdict SocketScan::judge(const fs::path& path) {
  using Kind = SocketEntryVerdict::Kind;
  const Examined examined = examine_entry(path);
  SocketEntryVerdict verdict = examined.verdict;
  if (!examined.identity) return verdict;
  const bool gate_socket = std::find(gate_sockets_.begin(), gate_sockets_.end(),
                                     *examined.identity) != gate_sockets_.end();
  if (verdict.kind == Kind::kVantle && gate_socket) return {Kind::kOwn};
  // A socket file met before under another name was judged then: it is neither counted nor
  // named again.
  if ((verdict.kind == Kind::kVantle || verdict.kind == Kind::kStranger) &&
      !first_sight(*examined.identity)) {
    return {Kind::kPassed};
  }
  return verdict;
}

void SocketScan::note_gate_sockets_in(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!internal::names_own_socket(it->path().filename().native())) continue;
    const auto identity = file_identity(it->path());
    if (identity &&
        std::find(gate_sockets_.begin(), gate_sockets_.end(), *identity) == gate_sockets_.end()) {
      gate_sockets_.push_back(*identity);
    }
  }
}

std::string stranger_socket_warning(const fs::path& path, uid_t owner) {
  return fmt::format("Skipping socket {}: it belongs to uid {}, not this user",
                     base::utf8_lossy(path.native()), owner);
}

}  // namespace halvex::host
