/*
 * Writes the new content to a uniquely named temporary file in the target's own directory, then
 * renames it over the target. Both public overloads share one routine and differ only in whether
 * exact permission bits are given. Each failure after the temporary file is created removes it
 * before returning.
 */
#include "base/file_replace.hpp"

#include "base/plain_name.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace halvex::base {

namespace fs = std::filesystem;

namespace {

std::error_code replace_file_with(const fs::path& path, std::string_view bytes,
                                  std::optional<fs::perms> mode) {
  // The rename would refuse it only once every byte was written.
  if (path.filename().native().size() > kMaxFileNameBytes) {
    return {ENAMETOOLONG, std::generic_category()};
  }
  const fs::path temp = path.parent_path() / temporary_name_beside(path.filename().native());
  // O_EXCL makes an existing file of this name an error instead of overwriting it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0644);
  if (fd < 0) return {errno, std::generic_category()};
  const auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::error_code(error, std::generic_category());
  };
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) return fail(errno);
  std::size_t written = 0;
  // write() may accept fewer bytes than asked, so the loop resumes after the part already written.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  // fail() would close the descriptor a second time, so this path cleans up by itself.
  if (::close(fd) != 0) {
    const int error = errno;
    std::error_code ignored;
    fs::remove(temp, ignored);
    return {error, std::generic_category()};
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return ec;
  }
  return {};
}

}  // namespace

std::string temporary_name_beside(std::string_view name) {
  static std::atomic<std::uint64_t> serial{0};
  const std::string tail = fmt::format(".{}.{}.tmp", ::getpid(), serial.fetch_add(1));
  // The dot before the name, the name, the tail.
  const std::size_t room = kMaxFileNameBytes - 1 - tail.size();
  std::size_t kept = name.size();
  if (kept > room) {
    // When "ä" (C3 A4) straddles the limit, name[kept] is A4; kept steps back to C3 and the whole
    // letter is dropped.
    kept = room;
    // Back to the start of a character: no UTF-8 continuation byte begins the part cut off.
    while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  }
  std::string temporary = ".";
  temporary.append(name.substr(0, kept));
  temporary += tail;
  return temporary;
}

std::error_code replace_file(const fs::path& path, std::string_view bytes) {
  return replace_file_with(path, bytes, std::nullopt);
}

std::error_code replace_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  return replace_file_with(path, bytes, mode);
}

}  // namespace halvex::base
