#pragma once

// An exclusive lock on a store file, taken on a descriptor of our own before the embedded
// key-value store opens the file. The store's own locking keeps readers and writers of one
// environment apart but cannot tell a second opener in the same process, which must never open
// the file again; an flock on a descriptor we hold refuses every second holder at once, in this
// process or another.

#include <boost/system/result.hpp>

#include <filesystem>
#include <system_error>

namespace halvex::base {

class ExclusiveFileLock {
 public:
  // Opens `path` for reading and writing (creating it with mode 0600 when missing, never
  // truncating it, never creating its directory) and locks it without waiting. A file another
  // holder has locked fails with std::errc::resource_unavailable_try_again (EWOULDBLOCK); other
  // failures carry the system's error.
  static boost::system::result<ExclusiveFileLock, std::error_code> take(
      const std::filesystem::path& path);

  ExclusiveFileLock() = default;
  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  // Closing the descriptor lets go of the lock.
  ~ExclusiveFileLock();

  bool held() const { return fd_ >= 0; }

 private:
  explicit ExclusiveFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// True when `error` says that another holder has the file locked.
bool is_lock_held_elsewhere(const std::error_code& error);

}  // namespace halvex::base
