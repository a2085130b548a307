/*
 * Folds the directory check's status into a bool: missing and refused both give false.
 */
#include "host/trusted_tmp_dir.hpp"

#include "host/internal/path_checks.hpp"

namespace halvex::host {

bool trusted_tmp_dir(const std::filesystem::path& dir) {
  return internal::check_tmp_dir(dir) == internal::TmpDirStatus::kUsable;
}

}  // namespace halvex::host
