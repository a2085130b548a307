#pragma once

// What this gate offers for compute: its GPUs, its memory and its processors, read afresh from
// the host on every probe. The JSON form is a contract between gates: another gate reads a
// "system.compute" answer back into ComputeInfo.
//
// Every reader takes the host's root directory, "/" in production, so that a test can point it at
// a directory of fixture files laid out like /proc and /sys.

#include "types/daroruradu.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvex::host {

// The records and their JSON forms live with the collective's other records.
using types::ComputeInfo;
using types::GpuInfo;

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
