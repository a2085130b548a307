#include "base/kept_file.hpp"

#include "base/file_replace.hpp"
#include "base/outside_file.hpp"
#include "base/utc_time.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

namespace halvex::base {

namespace {

namespace fs = std::filesystem;

// "20261228T062730Z": a name part that sorts in time order and holds no ':'.
std::string set_aside_stamp() {
  std::string text = to_rfc3339(now_utc());  // 2026-12-28T06:27:30.123456Z
  std::string stamp;
  for (const char c : text) {
    if (c == '.') break;
    if (c != '-' && c != ':') stamp.push_back(c);
  }
  stamp.push_back('Z');
  return stamp;
}

}  // namespace

std::error_code write_kept_file(const KeptFile& file, std::string_view bytes) {
  if (bytes.size() > file.cap) return std::make_error_code(std::errc::file_too_large);
  return replace_file(file.path, bytes);
}

std::optional<std::string> read_kept_file(const KeptFile& file, spdlog::logger& log) {
  // halvex only ever renames a regular file into place: a link there is not its file.
  auto read = read_outside_file(file.path, {file.cap, Links::refuse});
  if (read) return std::move(*read);
  const auto& io = read.error().io;
  if (io == boost::system::errc::no_such_file_or_directory ||
      io == boost::system::errc::not_a_directory) {
    return std::nullopt;
  }
  set_aside_kept_file(file, read.error().reason, log);
  return std::nullopt;
}

void set_aside_kept_file(const KeptFile& file, std::string_view reason, spdlog::logger& log) {
  const std::string stem =
      fmt::format("{}.unreadable-{}", file.path.filename().string(), set_aside_stamp());
  // One set aside earlier in the same second keeps its name.
  fs::path aside = file.path.parent_path() / stem;
  std::error_code ignored;
  for (int n = 1; n < 100 && fs::exists(fs::symlink_status(aside, ignored)); ++n) {
    aside = file.path.parent_path() / fmt::format("{}-{}", stem, n);
  }
  // rename() moves a link or a FIFO itself, never what it points at.
  if (std::rename(file.path.c_str(), aside.c_str()) != 0) {
    const std::error_code error(errno, std::generic_category());
    log.warn("{} at {} cannot be read back ({}) nor set aside ({})", file.what, file.path.string(),
             reason, error.message());
    return;
  }
  log.warn("{} at {} cannot be read back ({}): set aside as {}", file.what, file.path.string(),
           reason, aside.string());
}

}  // namespace halvex::base
