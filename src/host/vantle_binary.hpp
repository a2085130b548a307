#pragma once

// Where halvex looks for a vantle's executable, read afresh at every call: the search
// directories from the environment, and the executable a vantle name stands for in them.

#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace halvex::host {

// The existing directories to search for vantle executables, in order: NORVANE_DUVIDAV_BIN,
// HALVEX_DUVIDAV_BIN_DIR, ./verovorIre, ../verovorIre, ../../verovorIre, HOME/.local/bin,
// HOME/.cargo/bin, then the pieces of PATH not listed yet.
std::vector<std::filesystem::path> duvidav_bin_search_dirs();

// The processor architecture halvex is built for, as vantle release directories name it
// ("x86_64", "aarch64", ...).
std::string_view target_arch_name();

// A regular file, after following symbolic links, with at least one execute bit.
bool is_executable_file(const std::filesystem::path& path);

// Where find_vantle_binary found the executable: `path` is its text (a JSON string) when found,
// JSON null otherwise.
struct VantleBinary {
  bool found = false;
  boost::json::value path;
};

// The first executable regular file for the vantle in `search_dirs`, trying in each directory
// in turn "<name>_<arch>_<os>_musl/<name>", "<name>_<arch>_<os>/<name>", "vantles/<name>/<name>",
// "vantles/<name>", "<name>/<name>" and "<name>". A name that is not a plain name (empty, ".",
// "..", or holding "/", "\" or NUL) finds nothing. `on_candidate`, when given, learns each path
// before it is tested (the spawner logs them).
VantleBinary find_vantle_binary(
    std::string_view vantle_name, const std::vector<std::filesystem::path>& search_dirs,
    const std::function<void(const std::filesystem::path&)>& on_candidate = {});

}  // namespace halvex::host
