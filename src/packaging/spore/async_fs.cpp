/*
 * Offers blocking POSIX file queries as coroutines. Each public function moves its path into a
 * callable, which `on_pool` hands to the blocking pool and awaits, so the callable owns what it
 * needs while it runs. A failed system call comes back as an IoFailure made from errno; an
 * exception on the way becomes `lost_task_failure`.
 */
#include "packaging/spore/async_fs.hpp"

#include "base/asio/blocking.hpp"

#include <boost/system/errc.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace halvex::spore {
namespace {

namespace asio = boost::asio;

IoFailure errno_failure(int error) {
  return IoFailure::from(boost::system::error_code(error, boost::system::system_category()));
}

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::RegularFile;
  if (S_ISLNK(mode)) return EntryKind::SymbolicLink;
  return EntryKind::Other;
}

// Following links, a dangling link fails and SymbolicLink is never the answer; without following,
// the link itself is described and its target does not matter.
FsResult<EntryKind> stat_kind(const std::filesystem::path& path, bool follow_links) {
  struct stat info {};
  const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return errno_failure(errno);
  return kind_of(info.st_mode);
}

FsResult<DirectoryListing> read_directory(const std::filesystem::path& path) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // The owner closes the stream on every way out, including an exception while a name is being
  // stored.
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) return errno_failure(errno);
  DirectoryListing listing;
  for (;;) {
    // readdir returns null both at the end and on an error and changes errno only for the error,
    // so errno has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // An error partway keeps the names read so far: the result is still a success, and callers
      // must look at `ended_by` to learn that the list is incomplete.
      if (errno != 0) listing.ended_by = errno_failure(errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    listing.names.emplace_back(name);
  }
  return listing;
}

FsResult<FileSystemSpace> statvfs_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return errno_failure(errno);
  // Block counts are in units of f_frsize, with f_bsize as the fallback when that is 0. With a
  // unit of 4096, 1000 available blocks give 4096000 bytes. The casts make the products 64-bit.
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  return FileSystemSpace{static_cast<std::uint64_t>(info.f_bavail) * unit,
                         static_cast<std::uint64_t>(info.f_blocks) * unit};
}

// Runs one call on the blocking pool; a task that throws (or is cancelled) is a lost task.
template <class T>
asio::awaitable<FsResult<T>> on_pool(std::function<FsResult<T>()> call) {
  // Stays empty unless the call returned, which separates a lost task from a call that ran and
  // reported its own IoFailure.
  std::optional<FsResult<T>> outcome;
  try {
    auto work = base::on_blocking_pool(std::move(call));  // g++12 temps
    FsResult<T> done = co_await std::move(work);
    outcome.emplace(std::move(done));
  } catch (...) {
    outcome.reset();
  }
  if (!outcome) co_return lost_task_failure();
  co_return std::move(*outcome);
}

}  // namespace

IoFailure lost_task_failure() {
  return IoFailure::with_text(boost::system::errc::make_error_code(boost::system::errc::io_error),
                              "background task failed");
}

// The path is taken by value because the coroutine may resume after the caller's own argument is
// gone.
asio::awaitable<FsResult<EntryKind>> read_metadata(std::filesystem::path path) {
  std::function<FsResult<EntryKind>()> call = [path = std::move(path)] {
    return stat_kind(path, true);
  };
  auto pending = on_pool(std::move(call));  // g++12 temps
  co_return co_await std::move(pending);
}

asio::awaitable<FsResult<EntryKind>> read_link_metadata(std::filesystem::path path) {
  std::function<FsResult<EntryKind>()> call = [path = std::move(path)] {
    return stat_kind(path, false);
  };
  auto pending = on_pool(std::move(call));  // g++12 temps
  co_return co_await std::move(pending);
}

asio::awaitable<FsResult<DirectoryListing>> list_directory(std::filesystem::path path) {
  std::function<FsResult<DirectoryListing>()> call = [path = std::move(path)] {
    return read_directory(path);
  };
  auto pending = on_pool(std::move(call));  // g++12 temps
  co_return co_await std::move(pending);
}

asio::awaitable<FsResult<FileSystemSpace>> query_space(std::filesystem::path path) {
  std::function<FsResult<FileSystemSpace>()> call = [path = std::move(path)] {
    return statvfs_space(path);
  };
  auto pending = on_pool(std::move(call));  // g++12 temps
  co_return co_await std::move(pending);
}

}  // namespace halvex::spore
