#pragma once

// A file halvex writes for itself and reads back at a later start (the persisted registry, a
// cache's manifest). Its writer and its reader agree on one cap: the writer never writes a file
// larger than the reader takes, and the reader reads the whole file or none of it. A file that
// cannot be read back (over the cap, not a regular file, unreadable, or not what the writer
// writes) is set aside beside itself with a warning, so that the next write does not replace
// what it held without anyone being told.
//
// Such a file may lie where others can write too (a socket directory shared with the socket
// group): it is read as an outside file, without blocking and without following a link.

#include <spdlog/logger.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace halvex::base {

struct KeptFile {
  std::filesystem::path path;
  // The most the file may hold, for writer and reader alike.
  std::size_t cap = 0;
  // How log lines name the file ("capability registry").
  std::string_view what;
};

// Replaces the file's content atomically (see replace_file). Bytes past the cap are refused
// with EFBIG before anything is written, and the file is left as it was.
std::error_code write_kept_file(const KeptFile& file, std::string_view bytes);

// The whole file; none when there is no file (nothing is logged), or when it cannot be read
// back: then it is set aside (set_aside_kept_file) with the reason.
std::optional<std::string> read_kept_file(const KeptFile& file, spdlog::logger& log);

// Renames the file to "<name>.unreadable-<UTC time>" in its own directory and warns "{what} at
// {path} cannot be read back ({reason}): set aside as {new path}", or, when even the rename
// fails, "… cannot be read back ({reason}) nor set aside ({error})". The caller calls it when
// what it read does not parse.
void set_aside_kept_file(const KeptFile& file, std::string_view reason, spdlog::logger& log);

}  // namespace halvex::base
