/*
 * Gives each vantle and family one socket path and prepares the directory meant to hold it. Both
 * ways of assigning ask the in-memory map first and only on a miss choose a directory, create it
 * and record the path. The first answer therefore stands until it is forgotten or replaced, even
 * if the environment changes meanwhile. Directory failures are logged and do not stop an
 * assignment. Keys marked by remember() survive forget().
 */
#include "host/vantle_socket.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "host/env_settings.hpp"
#include "host/socket_permissions.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> vantle_socket_logger() {
  return base::module_logger(base::log_targets::kNucleation);
}

// The socket's file name is this key plus ".sock": "ferrox" and "alpha" give "ferrox-alpha" and
// "ferrox-alpha.sock".
std::string assignment_key(std::string_view vantle_name, std::string_view family_id) {
  return fmt::format("{}-{}", vantle_name, family_id);
}

// Something is there when its metadata can be read.
bool is_present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Whether `path` lies in `base` or below it, judged on the paths' text alone.
bool lies_within(const fs::path& path, const fs::path& base) {
  // With base "/run/vellix", the path "/run/vellix/../x" normalizes to "/run/x" and becomes
  // "../x", which is outside; the base itself becomes ".", which counts as within. The result is
  // empty when no relative path can be formed, as between an absolute and a relative path.
  // Symbolic links are not followed.
  const fs::path relative = path.lexically_normal().lexically_relative(base.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

std::optional<fs::path> remembered(const SocketNucleation& nucleation, const std::string& key) {
  const auto found = nucleation.assignments.find(key);
  if (found == nucleation.assignments.end()) return std::nullopt;
  vantle_socket_logger()->debug("Socket already assigned for {}: {}", key,
                                base::debug_quoted(found->second.native()));
  return found->second;
}

// Prepares `directory` (created when missing; a directory this call found missing gets the
// socket-group permissions, even when creating it failed) and assigns the vantle's socket in it.
fs::path assign_in_directory(SocketNucleation& nucleation, std::string key,
                             std::string_view vantle_name, std::string_view family_id,
                             const fs::path& directory) {
  if (const std::error_code error = host::create_socket_dir(directory)) {
    vantle_socket_logger()->warn("Failed to create runtime dir: {}", error.message());
  }

  // A name "a/b" in family "f" gives "<directory>/a/b-f.sock", whose parent is "<directory>/a". A
  // name starting with "/" makes the right side absolute, and operator/ then drops `directory`
  // altogether; the check below sees that as outside.
  fs::path socket_path = directory / fmt::format("{}-{}.sock", vantle_name, family_id);

  // Names holding path separators put the socket below the directory. Vantle names reach this
  // from graphs and requests, so a name must never make us create directories elsewhere.
  const fs::path parent = socket_path.parent_path();
  if (!parent.empty()) {
    if (!lies_within(parent, directory)) {
      vantle_socket_logger()->warn("Failed to create socket dir {}: {}", parent.string(),
                                   "it lies outside the socket directory");
    } else {
      // Read before the creation, since afterwards a new directory could not be told from an old
      // one, and one that was already there must keep its permissions. For a name without
      // separators the parent is `directory` itself, normally present by now.
      const bool parent_existed = is_present(parent);
      std::error_code parent_error;
      fs::create_directories(parent, parent_error);
      if (parent_error) {
        vantle_socket_logger()->warn("Failed to create socket dir {}: {}", parent.string(),
                                     parent_error.message());
      }
      if (!parent_existed) host::set_socket_dir_permissions(parent);
    }
  }

  vantle_socket_logger()->info("📍 Socket assigned: {} → {}", key,
                               base::debug_quoted(socket_path.native()));
  // The key is moved away here, so the log line that prints it has to come first.
  nucleation.assignments.insert_or_assign(std::move(key), socket_path);
  return socket_path;
}

}  // namespace

fs::path SocketNucleation::assign(std::string_view vantle_name, std::string_view family_id,
                                  const std::optional<fs::path>& runtime_dir) {
  std::string key = assignment_key(vantle_name, family_id);
  // Asked before the directory is worked out, so a repeated call creates nothing and ignores a
  // different `runtime_dir`.
  if (auto path = remembered(*this, key)) return std::move(*path);
  const fs::path directory = runtime_dir ? *runtime_dir / "vellix" : fs::path(kDefaultVellixDir);
  return assign_in_directory(*this, std::move(key), vantle_name, family_id, directory);
}

void SocketNucleation::remember(std::string_view vantle_name, std::string_view family_id,
                                fs::path socket_path) {
  std::string key = assignment_key(vantle_name, family_id);
  // The key is copied into the map because the set below takes the original. Both must hold it:
  // the map answers lookups, while the set only shields the entry from forget().
  assignments.insert_or_assign(key, std::move(socket_path));
  remembered_keys.insert(std::move(key));
}

std::optional<fs::path> SocketNucleation::assigned(std::string_view vantle_name,
                                                   std::string_view family_id) const {
  const auto found = assignments.find(assignment_key(vantle_name, family_id));
  if (found == assignments.end()) return std::nullopt;
  return found->second;
}

void SocketNucleation::forget(std::string_view vantle_name, std::string_view family_id) {
  const std::string key = assignment_key(vantle_name, family_id);
  // No method here takes a key out of `remembered_keys`, so one call of remember() protects the
  // key for the life of the instance, even after its path is replaced.
  if (!remembered_keys.contains(key)) assignments.erase(key);
}

fs::path assign_socket_in_runtime_dir(SocketNucleation& nucleation, std::string_view vantle_name,
                                      std::string_view family_id) {
  // This branch does not go through assign(), which would append "vellix":
  // HALVEX_SOCKET_DIR=/srv/s gives "/srv/s/ferrox-alpha.sock", whereas
  // XDG_RUNTIME_DIR=/run/user/1000 gives "/run/user/1000/vellix/ferrox-alpha.sock". It therefore
  // has to look up the remembered path itself.
  if (auto socket_dir = host::env_text("HALVEX_SOCKET_DIR")) {
    std::string key = assignment_key(vantle_name, family_id);
    if (auto path = remembered(nucleation, key)) return std::move(*path);
    return assign_in_directory(nucleation, std::move(key), vantle_name, family_id,
                               fs::path(*socket_dir));
  }
  // Read as raw bytes: a runtime directory need not be UTF-8.
  std::optional<fs::path> runtime_dir;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = fs::path(xdg);
  return nucleation.assign(vantle_name, family_id, runtime_dir);
}

}  // namespace halvex::host
