#pragma once

// Which entries of a socket directory the API's scans may count as this gate's vantles.

#include <filesystem>

namespace halvex::api::internal {

// Whether the entry at `path`, and what it points to when it is a symbolic link, belong to this
// process's user. Anyone who can write to a shared socket directory could otherwise put a socket
// there under a vantle's name and be reported, and talked to, as that vantle. An entry that
// cannot be examined counts as foreign.
bool owned_by_this_user(const std::filesystem::path& path);

}  // namespace halvex::api::internal
