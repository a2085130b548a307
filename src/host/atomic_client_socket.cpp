#include "host/atomic_client_socket.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"
#include "host/internal/found_socket.hpp"
#include "host/internal/path_checks.hpp"
#include "host/listener_owner.hpp"
#include "host/socket_permissions.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRuntimeSubdir = "vellix";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kJsonRpcMarker = ".jsonrpc.";

std::shared_ptr<spdlog::logger> atomic_client_socket_logger() {
  return base::module_logger(base::log_targets::kAtomicClientAtomicDiscovery);
}

using internal::exists_at;
using internal::is_directory_at;

// A well-known directory under /tmp is used only when claim_private_tmp_dir finds it usable; a
// directory that could not be created is left to the caller's later bind, which says why.
bool use_private_tmp_dir(const fs::path& dir) {
  const auto claim = claim_private_tmp_dir(dir);
  if (!claim) return true;
  if (*claim == TmpDirClaim::Refused) {
    atomic_client_socket_logger()->warn(
        "Skipping {}: it belongs to another user or others can write to it",
        base::utf8_lossy(dir.native()));
    return false;
  }
  return true;
}

// The components that say where a path leads: empty elements (repeated or trailing separators)
// and "." after the start are dropped.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& element : path) {
    const std::string& text = element.native();
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

// The ".jsonrpc.sock" twin of a ".sock" file when it exists as this user's or root's (another
// user's is passed over with a warning), else the file itself. Only a plain
// UTF-8 file name (not ".", ".." or the root) has a twin, and one that already holds ".jsonrpc."
// has none.
fs::path prefer_jsonrpc_twin(fs::path resolved) {
  const auto parts = components(resolved);
  if (parts.empty()) return resolved;
  const std::string& file_name = parts.back();
  if (file_name == "." || file_name == ".." || file_name == "/" ||
      !base::is_valid_utf8(file_name) || file_name.find(kJsonRpcMarker) != std::string::npos ||
      !file_name.ends_with(kSocketSuffix)) {
    return resolved;
  }
  fs::path twin;
  for (std::size_t at = 0; at + 1 < parts.size(); ++at) twin /= parts[at];
  const std::string stem = file_name.substr(0, file_name.size() - kSocketSuffix.size());
  twin /= fmt::format("{}.jsonrpc.sock", stem);
  if (usable_derived_socket(twin)) return twin;
  return resolved;
}

// The runtime directory for atomic_client_socket_path, created when missing as every socket
// directory is. A failure is left to the caller's later bind or connect, which reports it on its
// own terms.
fs::path runtime_socket_dir(const atomic_client_socket_testing::SystemRoots& roots) {
  // Servers told where to put their sockets are looked for there too (discovery's own runtime
  // socket directory honours the same variable first).
  if (auto socket_dir = env_text("HALVEX_SOCKET_DIR"); socket_dir && !socket_dir->empty()) {
    fs::path dir(*socket_dir);
    create_socket_dir(dir);
    return dir;
  }
  if (auto xdg = env_text("XDG_RUNTIME_DIR"); xdg && exists_at(*xdg)) {
    fs::path dir = fs::path(*xdg) / kRuntimeSubdir;
    create_socket_dir(dir);
    return dir;
  }
  if (auto uid = env_text("UID")) {
    // The variable is taken as text, whatever it holds, as a shell would expand it.
    if (fs::path user_dir(roots.run_user.native() + "/" + *uid); exists_at(user_dir)) {
      fs::path dir = user_dir / kRuntimeSubdir;
      create_socket_dir(dir);
      return dir;
    }
  }
  if (struct stat info{}; ::stat(roots.proc_self.c_str(), &info) == 0) {
    if (fs::path user_dir = roots.run_user / std::to_string(info.st_uid); exists_at(user_dir)) {
      fs::path dir = user_dir / kRuntimeSubdir;
      create_socket_dir(dir);
      return dir;
    }
  }
  if (exists_at(roots.android_tmp)) {
    fs::path dir = roots.android_tmp / kRuntimeSubdir;
    create_socket_dir(dir);
    return dir;
  }
  fs::path shared = roots.tmp / kRuntimeSubdir;
  if (use_private_tmp_dir(shared)) return shared;
  fs::path own = roots.tmp / fmt::format("{}-{}", kRuntimeSubdir, ::geteuid());
  use_private_tmp_dir(own);
  return own;
}

}  // namespace

std::filesystem::path atomic_client_socket_path(std::string_view name, std::string_view family_id) {
  return atomic_client_socket_testing::atomic_client_socket_path_under({}, name, family_id);
}

std::optional<types::TransportEndpoint> existing_atomic_client_socket(std::string_view name,
                                                                      std::string_view family_id) {
  const fs::path path = atomic_client_socket_path(name, family_id);
  types::TransportEndpoint endpoint(types::UnixSocket{path.string()});
  const auto configured = env_text("VANTLE_SOCKET");
  endpoint.named_by_user =
      configured && !is_directory_at(*configured) && fs::path(*configured) == path;
  return internal::found_socket(std::move(endpoint), path);
}

namespace atomic_client_socket_testing {

std::filesystem::path atomic_client_socket_path_under(const SystemRoots& roots,
                                                      std::string_view name,
                                                      std::string_view family_id) {
  const std::string file_name = fmt::format("{}-{}.sock", name, family_id);
  fs::path resolved;
  if (auto configured = env_text("VANTLE_SOCKET")) {
    const fs::path place(*configured);
    if (is_directory_at(place)) {
      resolved = place / file_name;
    } else if (exists_at(place)) {
      resolved = place;
    } else {
      resolved = place / file_name;
    }
  } else {
    resolved = runtime_socket_dir(roots) / file_name;
  }
  return prefer_jsonrpc_twin(std::move(resolved));
}

}  // namespace atomic_client_socket_testing

}  // namespace halvex::host
