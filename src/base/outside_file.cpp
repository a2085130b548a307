#include "base/outside_file.hpp"

#include "base/unique_fd.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace halvex::base {

namespace {

OutsideReadError system_failure(int code) {
  boost::system::error_code ec(code, boost::system::system_category());
  return OutsideReadError{ec, ec.message()};
}

OutsideReadError too_large(std::size_t cap) {
  return OutsideReadError{{}, fmt::format("larger than {} bytes", cap)};
}

}  // namespace

boost::system::result<std::string, OutsideReadError> read_outside_file(
    const std::filesystem::path& path, OutsideFile rules) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (rules.links == Links::refuse) flags |= O_NOFOLLOW;
  const UniqueFd file(::open(path.c_str(), flags));
  if (file.get() < 0) return system_failure(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return system_failure(errno);
  // A directory reads as the system reports it, as it always has for configuration files.
  if (S_ISDIR(info.st_mode)) return system_failure(EISDIR);
  if (!S_ISREG(info.st_mode)) return OutsideReadError{{}, "not a regular file"};
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > rules.cap) {
    return too_large(rules.cap);
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  // Seeds are read through here too: the copy on the stack is wiped on every way out.
  struct WipedChunk {
    char bytes[16384];
    ~WipedChunk() { OPENSSL_cleanse(bytes, sizeof bytes); }
  } buffer;
  char* const chunk = buffer.bytes;
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof buffer.bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_failure(errno);
    if (got == 0) break;
    // The file may grow after it was measured; the cap holds for what is read, too.
    if (text.size() + static_cast<std::size_t>(got) > rules.cap) return too_large(rules.cap);
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace halvex::base
