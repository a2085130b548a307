#pragma once

// The result of one doctor check, and the small rules the checks share: how a file extension is
// found, how byte counts are shown, how full a resource is.

#include "base/error_chain.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace halvex::cli {

// Severity of a check's finding; the order of the enumerators is the severity order.
enum class CheckStatus { Healthy, Warning, Critical };

// "Healthy", "Warning" or "Critical".
std::string_view check_status_name(CheckStatus status);

// One check's result: its fixed display name, its status and detail lines for a person.
struct DoctorCheck {
  std::string name;
  CheckStatus status = CheckStatus::Healthy;
  std::vector<std::string> details;

  // A check only ever makes its status more severe.
  void raise(CheckStatus to) {
    if (to > status) status = to;
  }

  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

// The extension of a file name: the text after its last dot. A name without a dot, a name whose
// only dot is its first character (".sock") and ".." have none; "a." has the empty extension.
std::optional<std::string_view> file_name_extension(std::string_view file_name);

// Bytes as GiB and as MiB.
double bytes_to_gb(std::uint64_t bytes);
double bytes_to_mb(std::uint64_t bytes);

// (total - available) / total as a percentage; 0 for a total of 0.
double used_percent(std::uint64_t total, std::uint64_t available);

// A path as text for a person or a JSON string: byte sequences that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The start of a check of one directory: the check named `name` with its "Path: {path}" line.
// A directory that is missing (a status query following symbolic links does not say directory)
// completes the check with the warning "Status: ⚠️  Directory not found" and gives no entries;
// otherwise the entries come in listing order, up to the first that cannot be read. A directory
// that cannot be listed fails the check with the operating system's error, its errno kept.
struct DirectoryCheck {
  DoctorCheck check;
  bool found = false;
  std::vector<std::filesystem::path> entries;
};
base::Result<DirectoryCheck> begin_directory_check(std::string name,
                                                   const std::filesystem::path& path);

// The process's current directory, "." when it cannot be determined.
std::filesystem::path doctor_working_dir();

}  // namespace halvex::cli
