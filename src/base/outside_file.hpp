#pragma once

// Reading a file that lives in a place halvex does not own: a spore or LiveSpore directory, a
// socket directory and the pid files beside its sockets, a directory walked upwards, a path a
// client names. Whoever owns that place can put a FIFO, a device or a link to one where a file is
// expected, so the open never blocks, only a regular file is read, and never past its cap.

#include "base/unique_fd.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace halvex::base {

// Sixteen MiB: the most any outside file is read to, and the cap of files of no smaller kind.
inline constexpr std::size_t kOutsideFileCap = std::size_t{16} << 20;
// Pid files, seeds, small manifests and markers: a few lines at most.
inline constexpr std::size_t kSmallOutsideFileCap = std::size_t{64} << 10;

// Whether a symbolic link at the path itself is followed. Links are refused unless the file's
// own rules follow them (a seed or a manifest may well be a link a user made on purpose).
enum class Links { follow, refuse };

struct OutsideFile {
  std::size_t cap = kOutsideFileCap;
  Links links = Links::follow;
};

// Why an outside file was not read, or not opened for writing. `io` holds the operating system's
// error when there was one (ENOENT for a missing file, ELOOP for a refused link, EISDIR for a
// directory); `reason` is a short sentence for people: "not a regular file", "larger than 65536
// bytes", or the system's own message.
struct OutsideReadError {
  boost::system::error_code io;
  std::string reason;
};

// The whole content of the regular file at `path`, at most `rules.cap` bytes, opened with
// O_NONBLOCK so that neither a FIFO nor a device can hold the calling thread.
boost::system::result<std::string, OutsideReadError> read_outside_file(
    const std::filesystem::path& path, OutsideFile rules = {});

// The content of the regular file at `path` handed to `take` piece by piece, however large the
// file: for work that needs every byte once but never the whole file at a time, such as a digest.
// The file is opened and refused as read_outside_file does, without a cap; the size it has when
// opened bounds the read, and a file that grows past it meanwhile is refused ("changed while it
// was read") rather than followed.
boost::system::result<void, OutsideReadError> stream_outside_file(
    const std::filesystem::path& path, Links links,
    const std::function<void(std::string_view piece)>& take);

// Writing a file in such a place: a link or a FIFO put at its name must neither take the bytes
// elsewhere (or truncate what the link points at) nor hold the calling thread.
struct OutsideWrite {
  // The permission bits of a file that is created, before the umask.
  mode_t mode = 0666;
  // Whether a symbolic link in the place of the file's own directory (the last part of its parent
  // path) is followed; a directory halvex makes for its files is no link of anyone's.
  Links directory_links = Links::follow;
};

// The regular file at `path`, created when missing and truncated, open for writing. Opened with
// O_NOFOLLOW and O_NONBLOCK: a link at the path is refused (ELOOP), a FIFO without a reader too
// (ENXIO), and a FIFO, device or directory that did open is refused as "not a regular file"
// before anything is truncated. The descriptor is close-on-exec and blocking once open.
boost::system::result<UniqueFd, OutsideReadError> open_outside_file_for_writing(
    const std::filesystem::path& path, OutsideWrite rules = {});

// The whole of `bytes` made the content of the regular file at `path`, as atomically as a state
// file is replaced: written to a new file beside it, flushed and renamed over it, so that a kill
// at any moment leaves the old content or the new. A link or anything but a regular file at the
// name is refused as open_outside_file_for_writing refuses it, and so is a link in the place of
// the file's own directory when `rules.directory_links` says so.
boost::system::result<void, OutsideReadError> write_outside_file(const std::filesystem::path& path,
                                                                 std::string_view bytes,
                                                                 OutsideWrite rules = {});

}  // namespace halvex::base
