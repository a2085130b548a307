#include "cli/modes/doctor/checks_vantle.hpp"

#include "base/ascii_case.hpp"
#include "base/unicode_text.hpp"
#include "host/family_id.hpp"
#include "host/system_paths.hpp"
#include "host/vantle_socket_dirs.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace halvex::cli {
namespace fs = std::filesystem;
namespace {

// The name a socket is shown under: its file name without ".sock"; "socket" when the name is not
// UTF-8 or ends in another spelling of the extension.
std::string socket_display_name(const fs::path& socket) {
  const std::string name = socket.filename().native();
  constexpr std::string_view kSuffix = ".sock";
  if (!base::is_valid_utf8(name) || name.size() < kSuffix.size() ||
      std::string_view(name).substr(name.size() - kSuffix.size()) != kSuffix) {
    return "socket";
  }
  return name.substr(0, name.size() - kSuffix.size());
}

}  // namespace

std::vector<fs::path> list_socket_files(const fs::path& dir) {
  return scan_socket_files(dir).sockets;
}

SocketFileListing scan_socket_files(const fs::path& dir) {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const auto extension = file_name_extension(name);
    if (!extension || !base::equals_ignoring_ascii_case(*extension, "sock")) continue;
    paths.push_back(dir / it->path().filename());
  }
  // Judged in the order they are shown, so that a socket under two names counts under the first.
  std::sort(paths.begin(), paths.end());
  host::SocketScan scan;
  scan.note_gate_sockets_in(dir);
  SocketFileListing listing;
  using Kind = host::SocketEntryVerdict::Kind;
  for (const fs::path& path : paths) {
    // The gate's own sockets are no vantles, nor is another user's; a link that leads nowhere is
    // kept, to be reported as missing.
    const host::SocketEntryVerdict verdict = scan.judge(path);
    if (verdict.kind == Kind::kVantle || verdict.kind == Kind::kDangling) {
      listing.sockets.push_back(path);
    } else if (verdict.kind == Kind::kStranger) {
      listing.strangers.push_back({path, verdict.owner});
    }
  }
  return listing;
}

DoctorCheck doctor_check_vantle_health() {
  const std::string family_id = host::discover_family_id();
  return doctor_check_vantle_health_in(host::SystemPaths::with_fallbacks().runtime_dir, family_id);
}

DoctorCheck doctor_check_vantle_health_in(const fs::path& socket_dir, std::string_view family_id) {
  DoctorCheck check{"Vantle Discovery", CheckStatus::Healthy, {}};
  check.details.push_back(fmt::format("Socket dir: {}", display_path(socket_dir)));
  check.details.push_back(fmt::format("Family ID: {}", family_id));

  const SocketFileListing listing = scan_socket_files(socket_dir);
  const auto& sockets = listing.sockets;
  std::size_t healthy = 0;
  for (const auto& socket : sockets) {
    const std::string name = socket_display_name(socket);
    struct stat first {};
    if (::stat(socket.c_str(), &first) != 0) {
      check.details.push_back(
          fmt::format("{}: ❌ {}", name, fmt::format("Socket not found: {}", display_path(socket))));
      continue;
    }
    struct stat second {};
    if (::stat(socket.c_str(), &second) != 0) {
      check.details.push_back(
          fmt::format("{}: ❌ Error: {}", name, "Failed to get socket metadata"));
      continue;
    }
    if (S_ISSOCK(second.st_mode)) {
      ++healthy;
      check.details.push_back(fmt::format("{}: ✅ Healthy ({})", name, display_path(socket)));
    } else {
      check.details.push_back(fmt::format("{}: ❌ {}", name, "Path exists but is not a socket"));
    }
  }
  // Another user's socket in this user's socket directory is no vantle of this user's, and may
  // be one posing as a vantle: it is named, not counted (no vantle is missing for it).
  for (const auto& stranger : listing.strangers) {
    check.details.push_back(fmt::format(
        "{}: ⚠️  Skipped: it belongs to uid {}, not this user ({})",
        socket_display_name(stranger.path), stranger.owner, display_path(stranger.path)));
  }
  check.details.push_back(fmt::format("Total: {}/{} healthy vantles (sockets scanned: {})", healthy,
                                      sockets.size(), sockets.size()));
  if (!sockets.empty() && healthy * 2 < sockets.size()) check.raise(CheckStatus::Warning);
  return check;
}

base::Result<DoctorCheck> doctor_check_duvidav_bin(const fs::path& working_dir) {
  auto started = begin_directory_check("VerovorIre", working_dir / "verovorIre" / "vantles");
  if (!started) return std::move(started).error();
  DoctorCheck check = std::move(started->check);
  if (!started->found) return check;
  std::size_t binaries = 0;
  std::uint64_t total_bytes = 0;
  for (const fs::path& entry : started->entries) {
    struct stat target {};
    if (::stat(entry.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
    ++binaries;
    // The entry's own size: a symbolic link counts with the size of the link itself.
    struct stat own {};
    if (::lstat(entry.c_str(), &own) == 0) total_bytes += static_cast<std::uint64_t>(own.st_size);
  }
  check.details.push_back(fmt::format("Binaries: {}", binaries));
  check.details.push_back(fmt::format("Total size: {:.1f}M", bytes_to_mb(total_bytes)));
  check.details.emplace_back("Status: ✅ Ready");
  return check;
}

}  // namespace halvex::cli
