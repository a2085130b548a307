#include "base/outside_file.hpp"

#include "base/file_replace.hpp"
#include "base/unique_fd.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

namespace halvex::base {

namespace {

OutsideReadError system_failure(int code) {
  boost::system::error_code ec(code, boost::system::system_category());
  return OutsideReadError{ec, ec.message()};
}

OutsideReadError too_large(std::size_t cap) {
  return OutsideReadError{{}, fmt::format("larger than {} bytes", cap)};
}

// The directory that holds `path`, open for the *at calls; a link in its place is refused
// (ELOOP) when `links` says so.
boost::system::result<UniqueFd, OutsideReadError> open_file_directory(
    const std::filesystem::path& path, Links links) {
  const std::filesystem::path parent = path.parent_path();
  const char* const place = parent.empty() ? "." : parent.c_str();
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  UniqueFd directory(::open(place, flags));
  if (directory.get() < 0) {
    // The system says "not a directory" for a link there; the link is what was refused.
    const int error = errno;
    struct stat link {};
    const bool is_link = error == ENOTDIR && ::lstat(place, &link) == 0 && S_ISLNK(link.st_mode);
    return system_failure(is_link ? ELOOP : error);
  }
  return directory;
}

// The regular file at `path`, open, with the size it has now.
struct OpenFile {
  UniqueFd fd;
  off_t size = 0;
};

boost::system::result<OpenFile, OutsideReadError> open_regular_file(
    const std::filesystem::path& path, Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  UniqueFd file(::open(path.c_str(), flags));
  if (file.get() < 0) return system_failure(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return system_failure(errno);
  // A directory reads as the system reports it, as it always has for configuration files.
  if (S_ISDIR(info.st_mode)) return system_failure(EISDIR);
  if (!S_ISREG(info.st_mode)) return OutsideReadError{{}, "not a regular file"};
  return OpenFile{std::move(file), info.st_size};
}

// Seeds are read through here too: the copy of a piece on the stack is wiped on every way out.
struct WipedChunk {
  char bytes[16384];
  ~WipedChunk() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Hands each piece of `file` to `take` until its end. The error is the read's, or the one `take`
// gave when it refused a piece.
template <class Take>
boost::system::result<void, OutsideReadError> read_pieces(const UniqueFd& file, Take&& take) {
  WipedChunk buffer;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.bytes, sizeof buffer.bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_failure(errno);
    if (got == 0) return {};
    if (auto refused = take(std::string_view(buffer.bytes, static_cast<std::size_t>(got)))) {
      return std::move(*refused);
    }
  }
}

}  // namespace

boost::system::result<std::string, OutsideReadError> read_outside_file(
    const std::filesystem::path& path, OutsideFile rules) {
  auto opened = open_regular_file(path, rules.links);
  if (!opened) return std::move(opened.error());
  if (opened->size < 0 || static_cast<std::size_t>(opened->size) > rules.cap) {
    return too_large(rules.cap);
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(opened->size));
  auto read =
      read_pieces(opened->fd, [&](std::string_view piece) -> std::optional<OutsideReadError> {
        // The file may grow after it was measured; the cap holds for what is read, too.
        if (text.size() + piece.size() > rules.cap) return too_large(rules.cap);
        text.append(piece);
        return std::nullopt;
      });
  if (!read) return std::move(read.error());
  return text;
}

boost::system::result<void, OutsideReadError> stream_outside_file(
    const std::filesystem::path& path, Links links,
    const std::function<void(std::string_view piece)>& take) {
  auto opened = open_regular_file(path, links);
  if (!opened) return std::move(opened.error());
  // A file that someone keeps appending to would otherwise hold the reader for as long as they
  // please.
  std::size_t left = opened->size > 0 ? static_cast<std::size_t>(opened->size) : 0;
  return read_pieces(opened->fd, [&](std::string_view piece) -> std::optional<OutsideReadError> {
    if (piece.size() > left) return OutsideReadError{{}, "changed while it was read"};
    left -= piece.size();
    take(piece);
    return std::nullopt;
  });
}

boost::system::result<UniqueFd, OutsideReadError> open_outside_file_for_writing(
    const std::filesystem::path& path, OutsideWrite rules) {
  UniqueFd directory;
  int at = AT_FDCWD;
  std::filesystem::path name = path;
  if (rules.directory_links == Links::refuse) {
    auto opened = open_file_directory(path, Links::refuse);
    if (!opened) return std::move(opened.error());
    directory = std::move(*opened);
    at = directory.get();
    name = path.filename();
  }
  UniqueFd file(::openat(at, name.c_str(),
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         rules.mode));
  if (file.get() < 0) {
    const int error = errno;
    // What a FIFO without a reader, or a socket, answers a non-blocking open for writing.
    if (error == ENXIO) return OutsideReadError{system_failure(error).io, "not a regular file"};
    return system_failure(error);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return system_failure(errno);
  if (!S_ISREG(info.st_mode)) return OutsideReadError{{}, "not a regular file"};
  if (::ftruncate(file.get(), 0) != 0) return system_failure(errno);
  // Whoever writes through the descriptor later (a child's standard stream) expects it blocking.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return system_failure(errno);
  }
  return file;
}

boost::system::result<void, OutsideReadError> write_outside_file(const std::filesystem::path& path,
                                                                 std::string_view bytes,
                                                                 OutsideWrite rules) {
  auto directory = open_file_directory(path, rules.directory_links);
  if (!directory) return std::move(directory.error());
  const int at = directory->get();
  const std::filesystem::path name = path.filename();
  // What is at the name now, a link not followed: a link or anything but a regular file is
  // refused as the open for writing refuses it, before a byte is written.
  struct stat existing {};
  if (::fstatat(at, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) return system_failure(ELOOP);
    if (!S_ISREG(existing.st_mode)) return OutsideReadError{{}, "not a regular file"};
  } else if (errno != ENOENT) {
    return system_failure(errno);
  }
  // The bytes go to a new file beside the old one, which then takes its name: a kill at any
  // moment leaves the old content or the new, never a part, and a hard link someone made to the
  // old file keeps what it had.
  const std::filesystem::path temp_name = temporary_name_beside(name.native());
  UniqueFd file(::openat(at, temp_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                         rules.mode));
  if (file.get() < 0) return system_failure(errno);
  const auto fail = [&](int error) {
    file.reset();
    ::unlinkat(at, temp_name.c_str(), 0);
    return system_failure(error);
  };
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail(written < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(file.get()) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);
  if (::renameat(at, temp_name.c_str(), at, name.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace halvex::base
