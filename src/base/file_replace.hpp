#pragma once

// Replacing a file's whole content so that a crash or a concurrent reader sees either the old
// file or the new one, never a part of either.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace halvex::base {

// The name of a new temporary file to write beside the file `name`, in the same directory, and
// then rename over it: ".{name}.{pid}.{serial}.tmp". The process id and one serial that every
// writer shares make it a name no other write of any halvex process uses at the same time. Where
// it would pass the longest name a file may have, `name` is cut at the start of a character: any
// name that fits in a directory leaves room for its temporary file.
std::string temporary_name_beside(std::string_view name);

// Writes `bytes` to a new temporary file beside `path`, flushes it to stable storage and renames
// it over `path` (mode 0644 before the umask). On failure the temporary file is removed, `path`
// is left as it was, and the system error is returned; an empty code means success. A file name
// longer than a file may have is refused (ENAMETOOLONG) before anything is created.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes);

// The same with the new file's permission bits set to exactly `mode` (the umask does not apply),
// for files that only their owner may read. The bits are set on the temporary file before any
// byte is written, so the content is never visible under wider permissions.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes,
                             std::filesystem::perms mode);

}  // namespace halvex::base
