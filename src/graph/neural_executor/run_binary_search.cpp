#include "graph/neural_executor/run_binary_search.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/unicode_text.hpp"
#include "host/vantle_binary.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace halvex::neural_executor {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
constexpr std::string_view kPlatformDir = "x86_64-linux";
#elif defined(__aarch64__)
constexpr std::string_view kPlatformDir = "aarch64-linux";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kPlatformDir = "riscv64-linux";
#elif defined(__arm__)
constexpr std::string_view kPlatformDir = "arm-linux";
#elif defined(__i386__)
constexpr std::string_view kPlatformDir = "x86-linux";
#else
constexpr std::string_view kPlatformDir = "unknown-linux";
#endif

// Only something that can actually be run is taken: a regular file with an execute bit. A file
// that merely exists under the vantle's name (a directory, a build artefact without the mode)
// would only fail later when started.
bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

bool is_search_directory(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string_view platform_dir_name() { return kPlatformDir; }

std::vector<fs::path> vantle_binary_search_dirs(const RunEnvironment& run_environment) {
  // A run that names its binary directory gets exactly that one: a graph pinned to a build must
  // not pick up another copy of the vantle from the user's PATH.
  if (auto pinned = run_environment.find("HALVEX_DUVIDAV_BIN_DIR");
      pinned != run_environment.end()) {
    return {fs::path(pinned->second)};
  }
  return host::duvidav_bin_search_dirs();
}

base::Result<fs::path> discover_binary_for_run(std::string_view vantle_name,
                                               const RunEnvironment& run_environment) {
  const auto not_found = [&] {
    return base::ErrorChain::because(fmt::format("Binary not found for: {}", vantle_name));
  };
  // The name becomes a path component under a search directory: it must not climb out of it or
  // into a sub-directory.
  if (!base::is_plain_name(vantle_name)) return not_found();

  const auto log = base::module_logger(base::log_targets::kCapabilityHandlersDiscovery);
  log->debug("   Discovering {} binary for {}", vantle_name, kPlatformDir);
  const std::string name(vantle_name);
  for (const auto& dir : vantle_binary_search_dirs(run_environment)) {
    if (!is_search_directory(dir)) continue;
    for (const fs::path& candidate : {dir / kPlatformDir / name, dir / name}) {
      if (is_executable_file(candidate)) {
        log->info("   Found: {}", base::utf8_lossy(candidate.native()));
        return candidate;
      }
    }
  }
  return not_found();
}

}  // namespace halvex::neural_executor
