#pragma once

// The memory and uptime figures of the topology metrics, read afresh from the kernel's /proc
// files. They keep units of their own (bytes, whole seconds) rather than the gigabytes of the
// system inventory, because the metrics report them as counts. The readers never fail and log
// nothing: a file that cannot be read or parsed gives zeros. `root` is "/" except in tests.

#include <cstdint>
#include <filesystem>

namespace halvex::host {

struct ProcMemory {
  std::uint64_t total_bytes = 0;
  // total − available, never below 0.
  std::uint64_t used_bytes = 0;

  friend bool operator==(const ProcMemory&, const ProcMemory&) = default;
};

// From the MemTotal and MemAvailable lines of <root>/proc/meminfo (kB, times 1024). A line whose
// number does not parse leaves the figure as it was; a later line overrides an earlier one. A
// missing MemAvailable makes used equal total. (0, 0) when the file cannot be read.
ProcMemory read_proc_meminfo(const std::filesystem::path& root = "/");

// The first number of <root>/proc/uptime as whole seconds: the fraction dropped, a negative
// value 0, saturating at the largest 64-bit count. 0 when the file cannot be read or the number
// does not parse.
std::uint64_t read_proc_uptime(const std::filesystem::path& root = "/");

}  // namespace halvex::host
