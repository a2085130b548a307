#pragma once

// Reading the files a pseudoSpore names, so that a listed path can never take a read outside the
// directory or block on something that is not a plain file.

#include <boost/system/result.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace halvex::pseudospore::internal {

// The directory resolved through every link, or none when it cannot be resolved.
std::optional<std::filesystem::path> resolved_directory(const std::filesystem::path& dir);

// Why a file gave no digest: `missing` when nothing is at its path (nor at the end of its links);
// otherwise `reason` says what is there instead, or what failed ("not a regular file", "leads out
// of the pseudoSpore directory", the system's own message).
struct UnhashedFile {
  bool missing = false;
  std::string reason;
};

// The BLAKE3 digest, as 64 lowercase hexadecimal digits, of `path` when it resolves (links
// followed) to a regular file that lies inside `resolved_base`. The file is read in pieces, so
// its size is no bound; a FIFO or device is never read, so the call cannot hang on one.
boost::system::result<std::string, UnhashedFile> hash_regular_file_inside(
    const std::filesystem::path& resolved_base, const std::filesystem::path& path);

// The whole content of the regular file at `path` (links followed); none when it is missing, not
// a regular file, unreadable or larger than 16 MiB.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace halvex::pseudospore::internal
