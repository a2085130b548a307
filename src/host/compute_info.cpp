/*
 * Reads a machine's GPUs, memory, processor count and load from the text files that Linux keeps
 * under /proc and /sys. The readers take a root directory and join relative paths to it, since an
 * absolute right-hand path would replace the root. What cannot be read becomes a fallback value or
 * a skipped GPU, not an error. probe_local_hardware gathers the GPUs, memory and processor count,
 * while the load average is read separately.
 */
#include "host/compute_info.hpp"

#include "base/unicode_text.hpp"
#include "host/env_settings.hpp"
#include "host/internal/proc_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace halvex::host {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Only a missing variable moves on to the next choice; the text of one that is found is not
// checked here.
std::string compute_gate_id_from_env() {
  if (auto gate = host::env_text("HALVEX_GATE_ID")) return std::move(*gate);
  if (auto host = host::env_text("HOSTNAME")) return std::move(*host);
  return "unknown";
}

namespace {

using internal::for_each_line;
using internal::parse_unsigned;
using internal::unicode_fields;

// The whole file as text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = internal::read_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

constexpr std::string_view kModelPrefix = "Model:";

// None when the entry has no readable "information" file, which drops the GPU from the list.
// Missing or unparsable memory size leaves vram_mb as GpuInfo sets it.
std::optional<GpuInfo> probe_gpu(const fs::path& entry, const fs::path& root,
                                 const std::string& gate_id) {
  const auto information = read_text(entry / "information");
  if (!information) return std::nullopt;

  GpuInfo gpu;
  gpu.name = "NVIDIA GPU";
  for_each_line(*information, [&](std::string_view line) {
    if (line.starts_with(kModelPrefix)) {
      gpu.name = std::string(base::trim_unicode_white_space(line.substr(kModelPrefix.size())));
    }
  });

  // The entry's directory name doubles as the device name under sys/bus/pci/devices.
  const std::string device = base::utf8_lossy(entry.filename().native());
  const auto vram = read_text(root / "sys/bus/pci/devices" / device / "mem_info_vram_total");
  if (vram) {
    if (const auto bytes = parse_unsigned(base::trim_unicode_white_space(*vram))) {
      // Bytes to MiB, rounded down: 8589934592 gives 8192.
      gpu.vram_mb = *bytes >> 20;
    }
  }
  gpu.gate_id = gate_id;
  return gpu;
}

}  // namespace

std::uint64_t read_ram_gb(const fs::path& root) {
  const auto text = read_text(root / "proc/meminfo");
  if (!text) return 0;
  std::optional<std::uint64_t> kilobytes;
  bool found = false;
  for_each_line(*text, [&](std::string_view line) {
    // The first MemTotal line decides, even if its figure does not parse.
    if (found || !line.starts_with("MemTotal:")) return;
    found = true;
    // The label and anything joined to it are the first field; the figure is the second.
    const auto fields = unicode_fields(line);
    if (fields.size() > 1) kilobytes = parse_unsigned(fields[1]);
  });
  // The figure is in KiB, so the shift gives whole GiB, rounded down: 16384000 becomes 15.
  return kilobytes ? *kilobytes >> 20 : 0;
}

// An unreadable file counts as 1, but a readable one without "processor" lines gives 0, which
// read_load_average_1m must test before dividing.
std::uint64_t read_cpu_count(const fs::path& root) {
  const auto text = read_text(root / "proc/cpuinfo");
  if (!text) return 1;
  std::uint64_t count = 0;
  for_each_line(*text, [&](std::string_view line) {
    if (line.starts_with("processor")) ++count;
  });
  return count;
}

// The load per processor, capped at 1: a load of 2 on 8 processors gives 0.25, and 12 on 8 gives
// 1.
double read_load_average_1m(const fs::path& root) {
  const auto text = read_text(root / "proc/loadavg");
  if (!text) return 0.0;
  const auto fields = unicode_fields(*text);
  if (fields.empty()) return 0.0;
  const auto load = internal::parse_decimal_float(fields.front());
  if (!load) return 0.0;
  const std::uint64_t processors = read_cpu_count(root);
  if (processors == 0) return 0.0;
  const double share = *load / static_cast<double>(processors);
  // NaN needs its own test because std::min would return it unchanged.
  return std::isnan(share) ? 1.0 : std::min(share, 1.0);
}

ComputeInfo probe_local_hardware(const std::string& gate_id, const fs::path& root) {
  ComputeInfo info;
  std::error_code ec;
  fs::directory_iterator entries(root / "proc/driver/nvidia/gpus", ec);
  // A directory that cannot be listed means no GPUs; an error while listing ends the list with
  // the GPUs found so far.
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    if (auto gpu = probe_gpu(entries->path(), root, gate_id)) info.gpus.push_back(std::move(*gpu));
  }
  info.ram_gb = read_ram_gb(root);
  info.cpu_cores = read_cpu_count(root);
  return info;
}

}  // namespace halvex::host
