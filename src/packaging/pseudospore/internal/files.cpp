#include "packaging/pseudospore/internal/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::optional<std::string> read_opened(int fd);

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
  return read_opened(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  return read_opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

namespace {

// Opened non-blocking, so that a FIFO is not waited on; fstat then refuses it.
std::optional<std::string> read_opened(int fd) {
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

}  // namespace halvex::pseudospore::internal
