#include "packaging/pseudospore/internal/files.hpp"

#include "base/encoding.hpp"
#include "base/outside_file.hpp"

#include <blake3.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace halvex::pseudospore::internal {

namespace {

// The path resolved through every link, or the system's error.
boost::system::result<std::string> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return boost::system::error_code(errno, boost::system::system_category());
  return std::string(resolved.get());
}

bool lies_inside(const std::string& base, const std::string& path) {
  if (base == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 &&
         path[base.size()] == '/';
}

// Nothing at the path: the file, or a directory on the way to it, is not there.
bool names_nothing(int code) { return code == ENOENT || code == ENOTDIR; }

UnhashedFile failed_with(const boost::system::error_code& code) {
  if (names_nothing(code.value())) return UnhashedFile{true, {}};
  return UnhashedFile{false, code.message()};
}

}  // namespace

std::optional<std::filesystem::path> resolved_directory(const std::filesystem::path& dir) {
  auto resolved = real_path(dir);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(*resolved);
}

boost::system::result<std::string, UnhashedFile> hash_regular_file_inside(
    const std::filesystem::path& resolved_base, const std::filesystem::path& path) {
  const auto resolved = real_path(path);
  if (!resolved) return failed_with(resolved.error());
  if (!lies_inside(resolved_base.native(), *resolved)) {
    return UnhashedFile{false, "leads out of the pseudoSpore directory"};
  }
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // The resolved path holds no link; one put there since is not followed.
  auto read = base::stream_outside_file(
      *resolved, base::Links::refuse,
      [&](std::string_view piece) { blake3_hasher_update(&hasher, piece.data(), piece.size()); });
  if (!read) {
    const auto& error = read.error();
    if (error.io && names_nothing(error.io.value())) return UnhashedFile{true, {}};
    return UnhashedFile{false, error.reason};
  }
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return base::hex_encode(digest);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // Documents are read whole into memory, so nothing is read past the bound of an outside file.
  auto content = base::read_outside_file(path, {base::kOutsideFileCap, base::Links::follow});
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace halvex::pseudospore::internal
