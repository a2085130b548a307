#pragma once

// Replacing a file's whole content so that a crash or a concurrent reader sees either the old
// file or the new one, never a part of either.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace halvex::base {

// Writes `bytes` to a new temporary file beside `path`, flushes it to stable storage and renames
// it over `path` (mode 0644 before the umask). On failure the temporary file is removed, `path`
// is left as it was, and the system error is returned; an empty code means success.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes);

// The same with the new file's permission bits set to exactly `mode` (the umask does not apply),
// for files that only their owner may read. The bits are set on the temporary file before any
// byte is written, so the content is never visible under wider permissions.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes,
                             std::filesystem::perms mode);

}  // namespace halvex::base
