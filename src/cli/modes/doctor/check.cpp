#include "cli/modes/doctor/check.hpp"

#include "base/unicode_text.hpp"

#include <boost/system/error_code.hpp>

#include <fmt/format.h>

#include <system_error>

namespace halvex::cli {

std::string_view check_status_name(CheckStatus status) {
  switch (status) {
    case CheckStatus::Healthy:
      return "Healthy";
    case CheckStatus::Warning:
      return "Warning";
    case CheckStatus::Critical:
      return "Critical";
  }
  return "Critical";
}

std::optional<std::string_view> file_name_extension(std::string_view file_name) {
  if (file_name == "..") return std::nullopt;
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

double bytes_to_gb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

double bytes_to_mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

double used_percent(std::uint64_t total, std::uint64_t available) {
  if (total == 0) return 0.0;
  // In doubles, so that an available figure above the total cannot wrap around.
  return (static_cast<double>(total) - static_cast<double>(available)) /
         static_cast<double>(total) * 100.0;
}

std::string display_path(const std::filesystem::path& path) {
  return base::utf8_lossy(path.native());
}

base::Result<DirectoryCheck> begin_directory_check(std::string name,
                                                   const std::filesystem::path& path) {
  DirectoryCheck started{DoctorCheck{std::move(name), CheckStatus::Healthy, {}}, false, {}};
  started.check.details.push_back(fmt::format("Path: {}", display_path(path)));
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_directory(status)) {
    started.check.details.emplace_back("Status: ⚠️  Directory not found");
    started.check.raise(CheckStatus::Warning);
    return started;
  }
  std::filesystem::directory_iterator it(path, ec);
  if (ec) {
    // Both standard categories carry errno values on this platform; rebuilding the code in the
    // matching Boost category keeps its value comparable with errno and errc.
    const auto& category = ec.category() == std::generic_category()
                               ? boost::system::generic_category()
                               : boost::system::system_category();
    return base::ErrorChain::from_io(boost::system::error_code(ec.value(), category));
  }
  started.found = true;
  // An entry that cannot be read ends the walk rather than failing the check.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    started.entries.push_back(it->path());
  }
  return started;
}

std::filesystem::path doctor_working_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return ".";
  return dir;
}

}  // namespace halvex::cli
