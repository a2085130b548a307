/*
 * Finds the programs that tests start: a relative path is joined to the build directory from the
 * environment and checked, so a missing build is reported by its path before anything is spawned.
 */
#include "support/build_paths.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace halvex::test_support {

boost::system::result<std::filesystem::path, SupportError> build_dir() {
  const char* dir = std::getenv("HALVEX_BUILD_DIR");
  if (dir == nullptr || *dir == '\0') {
    return SupportError::because("HALVEX_BUILD_DIR is not set; run the tests through ctest");
  }
  return std::filesystem::path(dir);
}

boost::system::result<std::filesystem::path, SupportError> built_executable(
    std::string_view relative) {
  auto dir = build_dir();
  if (!dir) return dir.error();
  const std::filesystem::path path = *dir / relative;
  std::error_code ec;
  // A directory can pass X_OK too, hence the file type test.
  if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0) {
    return SupportError::because(fmt::format("{} is not a built executable", path.string()));
  }
  return path;
}

}  // namespace halvex::test_support
