/*
 * Turns the kernel's /proc text into figures for network, load, processor, memory, disks and
 * uptime. The parse functions work on text handed to them, and the read functions fetch the file
 * below a root and pass it on. Network and processor counters are cumulative, so a caller takes
 * two samples and gives both to network_throughput or cpu_busy_fraction. Failure differs by
 * figure: load and memory fall back to fixed values, while processor, mounts and uptime return an
 * error.
 */
#include "host/system_inventory.hpp"

#include "base/unicode_text.hpp"
#include "host/internal/proc_text.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace halvex::host {

namespace fs = std::filesystem;
using internal::for_each_line;
using internal::parse_unsigned;
using internal::unicode_fields;

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> interfaces;
  std::size_t line_number = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line_number++ < 2) return;  // the two header lines
    // Split at the colon rather than at white space, because the first counter may follow it
    // directly, as in "eth0:123".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::vector<std::uint64_t> numbers;
    for (const auto field : unicode_fields(line.substr(colon + 1))) {
      if (const auto number = parse_unsigned(field)) numbers.push_back(*number);
    }
    // The eight receive columns come first, with bytes at 0 and packets at 1; transmit starts at 8
    // with bytes and then packets at 9. The last index used is 9, hence ten numbers.
    if (numbers.size() < 10) return;
    interfaces.push_back({std::string(base::trim_unicode_white_space(line.substr(0, colon))),
                          numbers[0], numbers[1], numbers[8], numbers[9]});
  });
  return interfaces;
}

namespace {

struct InterfaceSums {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
};

InterfaceSums sum_interfaces(std::string_view text) {
  InterfaceSums sums;
  for (const auto& counters : parse_net_dev(text)) {
    sums.rx_bytes += counters.rx_bytes;
    sums.tx_bytes += counters.tx_bytes;
    sums.rx_packets += counters.rx_packets;
    sums.tx_packets += counters.tx_packets;
  }
  return sums;
}

// The counters are unsigned, so a plain subtraction would wrap when one restarts or an interface
// disappears. Going from 500 to 200 gives 0.
double growth(std::uint64_t first, std::uint64_t second) {
  return second > first ? static_cast<double>(second - first) : 0.0;
}

}  // namespace

// Gives the growth between the two samples, not divided by the time between them. The sums take in
// each interface parsed, loopback included.
NetworkThroughput network_throughput(std::string_view first_text, std::string_view second_text) {
  const auto first = sum_interfaces(first_text);
  const auto second = sum_interfaces(second_text);
  return {growth(first.rx_bytes, second.rx_bytes), growth(first.tx_bytes, second.tx_bytes),
          growth(first.rx_packets, second.rx_packets), growth(first.tx_packets, second.tx_packets)};
}

namespace {

// Used when the file cannot be read or has fewer than three fields. A single figure that does not
// parse becomes 0.0 instead.
constexpr LoadAverages kQuietLoad{0.1, 0.1, 0.1};

}  // namespace

LoadAverages parse_load_averages(std::string_view text) {
  const auto fields = unicode_fields(text);
  if (fields.size() < 3) return kQuietLoad;
  const auto figure = [&](std::size_t index) {
    return internal::parse_decimal_float(fields[index]).value_or(0.0);
  };
  return {figure(0), figure(1), figure(2)};
}

LoadAverages read_load_averages(const fs::path& root) {
  const auto text = internal::read_text_file(root / "proc/loadavg");
  if (!text) return kQuietLoad;
  return parse_load_averages(*text);
}

std::optional<CpuTimes> parse_cpu_times(std::string_view text) {
  const auto first_line = text.substr(0, text.find('\n'));
  const auto fields = unicode_fields(first_line);
  // Only the aggregate line; a per-CPU line ("cpu0") would give one processor's share.
  if (fields.size() < 5 || fields[0] != "cpu") return std::nullopt;
  std::uint64_t counters[10] = {};
  for (std::size_t i = 0; i < 10; ++i) {
    // Field 0 is the "cpu" label, so counter i sits in field i + 1.
    if (i + 1 >= fields.size()) break;
    const auto counter = parse_unsigned(fields[i + 1]);
    // user, nice, system and idle are in every kernel's line; the later ones came with newer
    // kernels, so their absence (or a malformed one) counts as no time spent.
    if (!counter && i < 4) return std::nullopt;
    counters[i] = counter.value_or(0);
  }
  CpuTimes times;
  for (const auto counter : counters) times.total += counter;
  // Waiting for I/O, the fifth counter, counts as idle. "cpu 10 0 5 80 5" gives a total of 100 and
  // an idle of 85.
  times.idle = counters[3] + counters[4];
  return times;
}

base::Result<CpuTimes> read_cpu_usage(const fs::path& root) {
  const auto text = internal::read_text_file(root / "proc/stat");
  const auto times = text ? parse_cpu_times(*text) : std::nullopt;
  // An unreadable file and a malformed line give the same error, so a caller cannot tell them
  // apart.
  if (!times) return base::ErrorChain::because("Cannot read /proc/stat");
  return *times;
}

double cpu_busy_fraction(const CpuTimes& first, const CpuTimes& second) {
  // Also keeps the division below from having a zero divisor when both samples are equal.
  if (second.total <= first.total) return 0.0;
  const double ticks = static_cast<double>(second.total - first.total);
  const double idle = growth(first.idle, second.idle);
  // From total 1000 and idle 800 to total 1200 and idle 950, idle took 150 of 200 ticks, so the
  // busy fraction is 0.25. The clamp matters when another counter fell and idle grew by more than
  // the total.
  return std::clamp(1.0 - idle / ticks, 0.0, 1.0);
}

namespace {

// Both divisors give binary gigabytes: one for meminfo's kB figures, the other for byte counts.
constexpr double kKilobytesPerGb = 1024.0 * 1024.0;
constexpr double kBytesPerGb = 1073741824.0;

}  // namespace

// With 16777216 kB in total and 4194304 kB available, this gives 16, 4 and 12 GB used, a usage
// fraction of 0.75.
MemoryInfo parse_memory_info(std::string_view text) {
  const auto kb = internal::scan_meminfo_kb(text, internal::UnparsedFigure::kZero);
  MemoryInfo info;
  info.total_gb = static_cast<double>(kb.total) / kKilobytesPerGb;
  info.available_gb = static_cast<double>(kb.available) / kKilobytesPerGb;
  info.used_gb = info.total_gb - info.available_gb;
  info.usage_fraction = info.used_gb / info.total_gb;
  return info;
}

MemoryInfo read_memory_info(const fs::path& root) {
  const auto text = internal::read_text_file(root / "proc/meminfo");
  // An unreadable file is answered with fixed, half-used figures, and the caller gets no sign that
  // they were not measured.
  if (!text) return {8.0, 4.0, 4.0, 0.5};
  return parse_memory_info(*text);
}

std::optional<FilesystemBlocks> query_statvfs(const std::string& path) {
  struct statvfs stats {};
  if (::statvfs(path.c_str(), &stats) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, so space reserved for root later shows
  // up as used.
  return FilesystemBlocks{stats.f_frsize, stats.f_bsize, stats.f_blocks, stats.f_bavail};
}

namespace {

// A product too large for 64 bits becomes the largest value instead of wrapping to a small,
// believable size.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// Only these types are dropped by name. A mount of another type that reports no blocks stays in
// the list with a usage fraction of 0.
bool is_kernel_pseudo_fs(std::string_view type) {
  return type == "devtmpfs" || type == "sysfs" || type == "proc";
}

}  // namespace

std::vector<FilesystemUsage> parse_mounts(std::string_view text, const FilesystemQuery& query) {
  std::vector<FilesystemUsage> mounts;
  for_each_line(text, [&](std::string_view line) {
    const auto fields = unicode_fields(line);
    if (fields.size() < 3 || is_kernel_pseudo_fs(fields[2])) return;
    FilesystemUsage usage{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
    // The mount point as written: an escaped one ("\040" for a blank) names no path and drops
    // out here.
    const auto blocks = query(usage.mount_point);
    if (!blocks) return;
    // statvfs counts blocks in units of the fragment size; the block size steps in only when that
    // is zero. With a unit of 4096, 2621440 blocks are 10 GB and 655360 available ones 2.5 GB, so
    // 7.5 GB are used, a fraction of 0.75.
    const auto unit = blocks->fragment_size != 0 ? blocks->fragment_size : blocks->block_size;
    const auto total = saturating_product(unit, blocks->blocks);
    const auto available = saturating_product(unit, blocks->blocks_available);
    // Guards the unsigned subtraction against a filesystem that reports more available than it
    // holds.
    const auto used = total > available ? total - available : 0;
    usage.total_gb = static_cast<double>(total) / kBytesPerGb;
    usage.used_gb = static_cast<double>(used) / kBytesPerGb;
    usage.available_gb = static_cast<double>(available) / kBytesPerGb;
    usage.usage_fraction = usage.total_gb > 0.0 ? usage.used_gb / usage.total_gb : 0.0;
    mounts.push_back(std::move(usage));
  });
  // Callers therefore get at least one entry, even when no mount answered the query.
  if (mounts.empty()) mounts.push_back({"unknown", "/", "unknown"});
  return mounts;
}

base::Result<std::vector<FilesystemUsage>> read_mounts(const fs::path& root) {
  const auto text = internal::read_text_file(root / "proc/mounts");
  if (!text) {
    return base::ErrorChain::from_io(text.error(),
                                     "Failed to read /proc/mounts: " + text.error().message());
  }
  // The root applies only to the mounts text; sizes are asked of the running system at the mount
  // points as written.
  return parse_mounts(*text, query_statvfs);
}

boost::system::result<std::chrono::nanoseconds, UptimeError> read_uptime(const fs::path& root) {
  const auto text = internal::read_text_file(root / "proc/uptime");
  if (!text) {
    return UptimeError{"UPTIME_READ_FAILED", "Cannot read /proc/uptime: " + text.error().message()};
  }
  const auto fields = unicode_fields(*text);
  if (fields.empty()) {
    return UptimeError{"UPTIME_PARSE_EMPTY", "Empty or invalid /proc/uptime content"};
  }
  const std::string_view field = fields.front();
  const auto parsed = internal::parse_decimal_float(field);
  const double seconds = parsed.value_or(0.0);
  // A duration holds about 292 years of nanoseconds; the kernel never writes more, or less than 0.
  if (!parsed || !std::isfinite(seconds) || seconds < 0.0 || seconds > 9.2e9) {
    return UptimeError{"UPTIME_PARSE_INVALID",
                       "Invalid uptime value in /proc/uptime: " + std::string(field)};
  }
  // Whole seconds and nanoseconds apart, so that the fraction is not blurred by the product.
  const double whole = std::floor(seconds);
  // Rounded to the nearest nanosecond, ties to even (the default rounding mode).
  const auto nanos = static_cast<std::int64_t>(std::nearbyint((seconds - whole) * 1e9));
  // An uptime of 12.75 becomes 12 s plus 750000000 ns. A fraction that rounds up to a full
  // 1000000000 ns simply carries into the seconds.
  return std::chrono::seconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos);
}

// Each mount weighs the same whatever its size: a full 10 GB disk and an empty 1000 GB one average
// 0.5.
double average_usage_fraction(std::span<const FilesystemUsage> mounts) {
  if (mounts.empty()) return 0.0;
  double sum = 0.0;
  for (const auto& mount : mounts) sum += mount.usage_fraction;
  return sum / static_cast<double>(mounts.size());
}

base::Result<double> average_disk_usage(const fs::path& root) {
  auto mounts = read_mounts(root);
  if (!mounts) return std::move(mounts).error();
  return average_usage_fraction(*mounts);
}

}  // namespace halvex::host
