#pragma once

// Finding a vantle's executable from its name, for starting a vantle chosen by capability: in
// the binary directory the run names, when it names one, and in each directory's platform folder
// first, unlike the spawner's discover_vantle_binary, which searches the process's own directories
// alone. Only the file system is inspected: nothing is started and nothing recorded.

#include "base/error_chain.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_executor {

// The variables of one graph run (not the process environment).
using RunEnvironment = std::map<std::string, std::string>;

// The build's processor architecture and operating system joined by "-": "x86_64-linux" on the
// x86-64 Linux build.
std::string_view platform_dir_name();

// The directories searched, in order: the run's HALVEX_DUVIDAV_BIN_DIR alone when the run sets
// it, else the standard search (host::duvidav_bin_search_dirs).
std::vector<std::filesystem::path> vantle_binary_search_dirs(const RunEnvironment& run_environment);

// The first executable of the vantle in the search directories, trying in each directory
// "<platform dir>/<name>" before "<name>". A candidate counts only when it is a regular file with
// an execute bit (symbolic links followed), and a name that is not a plain name (empty, ".",
// "..", or holding "/", "\" or NUL) is never searched. Error: "Binary not found for: <name>".
base::Result<std::filesystem::path> discover_binary_for_run(std::string_view vantle_name,
                                                            const RunEnvironment& run_environment);

}  // namespace halvex::neural_executor
