#pragma once

// The doctor's look at the host's resources: memory, the root filesystem, processors and load.
//
// Every reader takes the host's root directory, "/" in production, so that a test can point it at
// a directory of fixture files laid out like /proc. The readers never fail: what cannot be read
// gives the fallback each one names.

#include "cli/modes/doctor/check.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace halvex::cli {

// MemTotal and MemAvailable of <root>/proc/meminfo in bytes; 0 when not readable.
std::uint64_t doctor_total_memory(const std::filesystem::path& root = "/");
std::uint64_t doctor_available_memory(const std::filesystem::path& root = "/");

// (total bytes, bytes available to unprivileged users) of the filesystem mounted at "/", when
// <root>/proc/mounts lists a "/" mount point and the filesystem statistics of `root` can be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> doctor_root_disk_space(
    const std::filesystem::path& root = "/");

// The "processor" lines of <root>/proc/cpuinfo (at least 1); when that file cannot be read, the
// processors this process may run on, or 1.
unsigned doctor_cpu_count(const std::filesystem::path& root = "/");

// The 1-minute load average of <root>/proc/loadavg; 0 when not readable.
double doctor_load_average(const std::filesystem::path& root = "/");

// The figures the resource check judges.
struct SystemFigures {
  std::uint64_t total_memory = 0;
  std::uint64_t available_memory = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> disk;  // (total, available)
  unsigned cpus = 1;
  double load = 0.0;
};

// "System Resources" from given figures: Warning when memory or disk is more than 90 % used.
DoctorCheck system_resources_check(const SystemFigures& figures);

// "System Resources" of the host under `root`. Never fails.
DoctorCheck doctor_check_system(const std::filesystem::path& root = "/");

}  // namespace halvex::cli
