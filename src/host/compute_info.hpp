#pragma once

// What this gate offers for compute: its GPUs, its memory and its processors, read afresh from
// the host on every probe. The JSON form is a contract between gates: another gate reads a
// "system.compute" answer back into ComputeInfo.
//
// Every reader takes the host's root directory, "/" in production, so that a test can point it at
// a directory of fixture files laid out like /proc and /sys.

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvex::host {

// One GPU: its model name, its video memory in whole MiB (0 when unknown) and the gate reporting
// it.
struct GpuInfo {
  std::string name;
  std::uint64_t vram_mb = 0;
  std::string gate_id;

  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

// The gate's compute snapshot.
struct ComputeInfo {
  std::vector<GpuInfo> gpus;
  std::uint64_t ram_gb = 0;     // whole GiB, rounded down
  std::uint64_t cpu_cores = 0;  // processors the kernel lists

  friend bool operator==(const ComputeInfo&, const ComputeInfo&) = default;
};

// {"gate_id", "name", "vram_mb"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const GpuInfo& gpu);
// {"cpu_cores", "gpus", "ram_gb"}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ComputeInfo& info);
// The reading back of another gate's answer; fails on a missing member or one of the wrong type.
boost::system::result<GpuInfo> tag_invoke(boost::json::try_value_to_tag<GpuInfo>,
                                          const boost::json::value& value);
boost::system::result<ComputeInfo> tag_invoke(boost::json::try_value_to_tag<ComputeInfo>,
                                              const boost::json::value& value);

// The gate id a compute snapshot carries: HALVEX_GATE_ID, else HOSTNAME, else "unknown". A
// variable that is unset or not valid UTF-8 counts as absent; a set but empty one gives "".
std::string compute_gate_id_from_env();

// Total memory from <root>/proc/meminfo: the first "MemTotal:" line's kB figure shifted right by
// 20 bits; 0 when the file, the line or the figure cannot be read.
std::uint64_t read_ram_gb(const std::filesystem::path& root = "/");

// The lines of <root>/proc/cpuinfo that begin with "processor"; 1 when the file cannot be read.
std::uint64_t read_cpu_count(const std::filesystem::path& root = "/");

// The host's load per processor: the first field of <root>/proc/loadavg (the one-minute load
// average) divided by read_cpu_count, at most 1.0 (a quotient that is not a number counts as
// 1.0), with no lower bound. 0.0 when the file cannot be read, its first field is not a decimal
// number or no processor is counted.
double read_load_average_1m(const std::filesystem::path& root = "/");

// The NVIDIA GPUs listed under <root>/proc/driver/nvidia/gpus (each with its model name and the
// video memory its PCI device reports under <root>/sys/bus/pci/devices), then memory and
// processors. Unreadable or malformed sources give their defaults; never fails.
ComputeInfo probe_local_hardware(const std::string& gate_id,
                                 const std::filesystem::path& root = "/");

}  // namespace halvex::host
