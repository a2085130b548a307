/*
 * Reports whether the configuration file is present and how many graph files the working directory
 * holds. An absent file or a count of zero raises the check to Warning instead of failing. The
 * graph check takes its entries from begin_directory_check and passes that function's error on to
 * the caller.
 */
#include "cli/modes/doctor/checks_config.hpp"

#include "host/system_paths.hpp"

#include <fmt/format.h>

#include <system_error>

namespace halvex::cli {
namespace fs = std::filesystem;

DoctorCheck doctor_check_config_file() {
  return doctor_check_config_file_in(host::SystemPaths::with_fallbacks().config_dir);
}

DoctorCheck doctor_check_config_file_in(const fs::path& config_dir) {
  DoctorCheck check{"Configuration", CheckStatus::Healthy, {}};
  const fs::path path = config_dir / "config.toml";
  check.details.push_back(fmt::format("Config file: {}", display_path(path)));
  std::error_code ec;
  (void)fs::status(path, ec);
  // A missing path is reported through ec, so the returned file type is not needed; a directory of
  // this name passes too.
  if (!ec) {
    check.details.emplace_back("Status: ✅ Found");
  } else {
    check.details.emplace_back("Status: ⚠️  Not found (using defaults)");
    check.raise(CheckStatus::Warning);
  }
  return check;
}

base::Result<DoctorCheck> doctor_check_graphs_dir(const fs::path& working_dir) {
  auto started = begin_directory_check("Graphs Directory", working_dir / "graphs");
  if (!started) return std::move(started).error();
  DoctorCheck check = std::move(started->check);
  if (!started->found) return check;
  std::size_t graphs = 0;
  for (const fs::path& entry : started->entries) {
    const std::string name = entry.filename().native();
    // Judged by name alone: a directory called a.toml counts as a graph.
    if (file_name_extension(name) == std::optional<std::string_view>("toml")) ++graphs;
  }
  check.details.push_back(fmt::format("Graphs found: {}", graphs));
  if (graphs > 0) {
    check.details.emplace_back("Status: ✅ Ready");
  } else {
    check.details.emplace_back("Warning: No graph files found");
    check.raise(CheckStatus::Warning);
  }
  return check;
}

}  // namespace halvex::cli
