/*
 * Opens a file and takes a non-blocking exclusive flock on the new descriptor, which then passes
 * to a move-only owner. A descriptor of -1 means nothing is held, so moved-from objects close
 * nothing.
 */
#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace halvex::base {

boost::system::result<ExclusiveFileLock, std::error_code> ExclusiveFileLock::take(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close() may overwrite errno, so the reason flock failed is saved first.
    const int failure = errno;
    ::close(fd);
    return std::error_code(failure, std::generic_category());
  }
  return ExclusiveFileLock(fd);
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept {
  if (this != &other) {
    // The lock held until now is released before the other's is adopted.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_lock_held_elsewhere(const std::error_code& error) {
  return error.value() == EWOULDBLOCK && error.category() == std::generic_category();
}

}  // namespace halvex::base
