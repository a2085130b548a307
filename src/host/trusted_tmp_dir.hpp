#pragma once

// Whether a well-known directory under /tmp may be looked into for a socket. Anyone can make such
// a directory first and put a socket of theirs in it, so a caller that is about to hand a secret
// to whatever listens there trusts it only under the same rule that the socket directories
// follow.

#include <filesystem>

namespace halvex::host {

// True when `dir` exists and it (and a symbolic link in its place) belongs to this user and
// others cannot write to it. Creates nothing. A directory that exists but fails the rule is named
// in a warning; a missing one is simply false.
bool trusted_tmp_dir(const std::filesystem::path& dir);

}  // namespace halvex::host
