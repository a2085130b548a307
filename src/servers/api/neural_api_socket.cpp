#include "servers/api/neural_api_socket.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "host/listener_owner.hpp"
#include "host/system_paths.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace halvex::api {
namespace {

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

}  // namespace

std::optional<std::string> locate_neural_api_socket(
    const std::string& family_id, const std::optional<std::string>& explicit_path) {
  if (explicit_path) {
    if (path_exists(*explicit_path)) return *explicit_path;
  } else if (const char* current = std::getenv("NEURAL_API_SOCKET")) {
    std::string text(current);
    if (base::is_valid_utf8(text) && path_exists(text)) return text;
  }
  const std::string name = fmt::format("neural-api-{}.sock", family_id);
  const std::filesystem::path runtime_candidate =
      host::SystemPaths::with_fallbacks().runtime_dir / name;
  // A socket file at a name derived here counts only when it is this user's or root's: another
  // user's is passed over and the search goes on.
  if (host::usable_derived_socket(runtime_candidate)) return runtime_candidate.string();

  // Anyone may have made /tmp/vellix first, and a socket planted there would approve every
  // token: it counts only while it (and a symbolic link in its place) belongs to this user and
  // others cannot write to it.
  const std::filesystem::path tmp_dir("/tmp/vellix");
  const std::filesystem::path tmp_candidate = tmp_dir / name;
  if (!host::usable_derived_socket(tmp_candidate)) return std::nullopt;
  struct stat link_info {};
  struct stat info {};
  const uid_t me = ::geteuid();
  const bool ours = ::lstat(tmp_dir.c_str(), &link_info) == 0 &&
                    ::stat(tmp_dir.c_str(), &info) == 0 && info.st_uid == me &&
                    (!S_ISLNK(link_info.st_mode) || link_info.st_uid == me) &&
                    (info.st_mode & S_IWOTH) == 0;
  if (!ours) {
    base::module_logger(base::log_targets::kApi)
        ->warn("Skipping {}: it belongs to another user or others can write to it",
               tmp_dir.native());
    return std::nullopt;
  }
  return tmp_candidate.string();
}

}  // namespace halvex::api
