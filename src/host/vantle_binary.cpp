/*
 * Builds a list of directories from the environment, then probes a fixed set of layouts inside
 * each until one holds an executable regular file. The two halves meet only in the caller, which
 * passes find_vantle_binary the directories to search. Nothing is kept between calls, so a changed
 * variable or a newly installed file shows at the next one. The architecture is fixed at compile
 * time and goes into the release directory names.
 */
#include "host/vantle_binary.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"
#include "host/internal/path_checks.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

namespace halvex::host {
namespace fs = std::filesystem;
namespace {

using internal::contains_path;
using internal::exists_at;

#if defined(__x86_64__)
constexpr const char* kTargetArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kTargetArch = "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kTargetArch = "riscv64";
#elif defined(__arm__)
constexpr const char* kTargetArch = "arm";
#elif defined(__i386__)
constexpr const char* kTargetArch = "x86";
#else
constexpr const char* kTargetArch = "unknown";
#endif
constexpr const char* kTargetOs = "linux";

// The vantle search reports under the system paths' logger.
std::shared_ptr<spdlog::logger> vantle_binary_logger() {
  return base::module_logger(base::log_targets::kTypesSystemPaths);
}

}  // namespace

std::string_view target_arch_name() { return kTargetArch; }

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  // The regular-file test matters because directories usually carry execute bits too:
  // "vantles/ferrox" may be the directory of another layout. The mask 0111 takes the owner's,
  // group's or others' bit, so true does not promise that this process may run the file.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::vector<fs::path> duvidav_bin_search_dirs() {
  std::vector<fs::path> dirs;
  if (auto dir = env_text("NORVANE_DUVIDAV_BIN")) dirs.emplace_back(*dir);
  if (auto dir = env_text("HALVEX_DUVIDAV_BIN_DIR")) dirs.emplace_back(*dir);
  dirs.emplace_back("./verovorIre");
  dirs.emplace_back("../verovorIre");
  dirs.emplace_back("../../verovorIre");
  if (auto home = env_text("HOME")) {
    // The user's own executables, then those the vantles' build toolchain installs.
    for (const char* sub_path : {".local/bin", ".cargo/bin"}) {
      if (fs::path dir = fs::path(*home) / sub_path; exists_at(dir)) dirs.push_back(std::move(dir));
    }
  }
  if (auto search_path = env_text("PATH")) {
    std::string_view rest = *search_path;
    for (;;) {
      // For "/usr/bin:/bin" the first round finds the colon at 8 and takes "/usr/bin"; the second
      // finds none, and substr with npos takes the rest, "/bin".
      const std::size_t colon = rest.find(':');
      const fs::path piece(std::string(rest.substr(0, colon)));
      if (exists_at(piece) && !contains_path(dirs, piece)) dirs.push_back(piece);
      // Must come after the piece is added, or the last one would be lost, and before
      // remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the loop would not
      // end.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The two settings and the relative directories were added unchecked; those that do not exist
  // leave here, and the order of the others is kept.
  dirs.erase(
      std::remove_if(dirs.begin(), dirs.end(), [](const fs::path& dir) { return !exists_at(dir); }),
      dirs.end());
  return dirs;
}

VantleBinary find_vantle_binary(std::string_view vantle_name,
                                const std::vector<fs::path>& search_dirs,
                                const std::function<void(const fs::path&)>& on_candidate) {
  // The name becomes part of each candidate path, so one like "../x" would lead out of the search
  // directories.
  if (!base::is_plain_name(vantle_name)) {
    vantle_binary_logger()->warn("Not searching for vantle {}: the name is not a plain file name",
                                 base::debug_quoted(vantle_name));
    return VantleBinary{false, nullptr};
  }
  const std::string name(vantle_name);
  const fs::path relative_paths[] = {
      fs::path(fmt::format("{}_{}_{}_musl", name, kTargetArch, kTargetOs)) / name,
      fs::path(fmt::format("{}_{}_{}", name, kTargetArch, kTargetOs)) / name,
      fs::path("vantles") / name / name,
      fs::path("vantles") / name,
      fs::path(name) / name,
      fs::path(name),
  };
  // Directory order outranks layout order: a bare "ferrox" in the first directory wins over
  // "ferrox_x86_64_linux_musl/ferrox" in the second.
  for (const auto& dir : search_dirs) {
    for (const auto& relative : relative_paths) {
      const fs::path candidate = dir / relative;
      if (on_candidate) on_candidate(candidate);
      if (is_executable_file(candidate)) {
        return VantleBinary{true, boost::json::value(base::utf8_lossy(candidate.native()))};
      }
    }
  }
  return VantleBinary{false, nullptr};
}

}  // namespace halvex::host
