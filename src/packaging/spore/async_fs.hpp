#pragma once

// The file-system calls of the spore scans, each handed to the blocking pool and awaited by the
// caller, so that a slow or hung removable medium never holds up an event loop. A call that the
// pool loses (its task threw or was cancelled) fails like any I/O call, with the text
// "background task failed".

#include "packaging/spore/spore_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvex::spore {

// What the metadata of a path says it is.
enum class EntryKind { Directory, RegularFile, SymbolicLink, Other };

template <class T>
using FsResult = boost::system::result<T, IoFailure>;

// The failure that stands for a lost blocking task.
IoFailure lost_task_failure();

// The kind of `path`, following symbolic links (stat).
boost::asio::awaitable<FsResult<EntryKind>> read_metadata(std::filesystem::path path);
// The kind of the entry itself, a symbolic link as one (lstat).
boost::asio::awaitable<FsResult<EntryKind>> read_link_metadata(std::filesystem::path path);

// The names in a directory ("." and ".." left out), as raw bytes, in the order the file system
// lists them. An error while listing ends the listing: the names read until then stay, and the
// error is kept beside them.
struct DirectoryListing {
  std::vector<std::string> names;
  std::optional<IoFailure> ended_by;
};
// Fails when the directory cannot be opened (missing, not a directory, no permission).
boost::asio::awaitable<FsResult<DirectoryListing>> list_directory(std::filesystem::path path);

// The size of the file system holding `path` and the part of it unprivileged users may still
// fill, in bytes (statvfs: blocks times the fragment size, or the block size when that is 0).
struct FileSystemSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
boost::asio::awaitable<FsResult<FileSystemSpace>> query_space(std::filesystem::path path);

}  // namespace halvex::spore
