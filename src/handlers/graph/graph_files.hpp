#pragma once

// Finding graph documents on disk. Listing reads and parses every graph file; callers run it on
// the blocking pool (base/asio/blocking.hpp), so that a slow or large graphs tree never holds up
// the event loops that serve connections.

#include <filesystem>
#include <vector>

namespace halvex::graph_handlers {

// Appends to `out` every file below `dir`, at any depth, whose name has the extension "toml"
// (case counts; a name that is only ".toml" has none). Directories are judged through symbolic
// links and walked depth first in the order the system lists them; a directory already being
// walked further up is not entered again, so a link to an ancestor cannot loop. A directory that
// cannot be opened, and any entry that cannot be read, adds nothing. Paths already in `out` stay.
void collect_toml_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

}  // namespace halvex::graph_handlers
