#pragma once

// Doctor checks of the configuration: the configuration file and the graphs directory. They only
// read: nothing is created, changed or removed.

#include "base/error_chain.hpp"
#include "cli/modes/doctor/check.hpp"

#include <filesystem>

namespace halvex::cli {

// "Configuration": whether "config.toml" exists in the system configuration directory (anything
// of that name counts). Never fails.
DoctorCheck doctor_check_config_file();
// The same for a given configuration directory.
DoctorCheck doctor_check_config_file_in(const std::filesystem::path& config_dir);

// "Graphs Directory": the "*.toml" entries of <working_dir>/graphs. Fails with the operating
// system's error only when the directory exists but cannot be listed.
base::Result<DoctorCheck> doctor_check_graphs_dir(const std::filesystem::path& working_dir);

}  // namespace halvex::cli
