#include "packaging/pseudospore/internal/files.hpp"

#include "base/outside_file.hpp"

#include <cstdlib>
#include <memory>

namespace halvex::pseudospore::internal {

namespace {

std::optional<std::string> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool lies_inside(const std::string& base, const std::string& path) {
  if (base == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 &&
         path[base.size()] == '/';
}

// The files are read whole into memory, so a FIFO is not waited on and nothing is read past the
// bound of an outside file.
std::optional<std::string> read_bounded(const std::filesystem::path& path, base::Links links) {
  auto content = base::read_outside_file(path, {base::kOutsideFileCap, links});
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace

std::optional<std::filesystem::path> resolved_directory(const std::filesystem::path& dir) {
  auto resolved = real_path(dir);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(*resolved);
}

std::optional<std::string> read_regular_file_inside(const std::filesystem::path& resolved_base,
                                                    const std::filesystem::path& path) {
  const auto resolved = real_path(path);
  if (!resolved || !lies_inside(resolved_base.native(), *resolved)) return std::nullopt;
  return read_bounded(*resolved, base::Links::refuse);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  return read_bounded(path, base::Links::follow);
}

}  // namespace halvex::pseudospore::internal
