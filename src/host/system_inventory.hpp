#pragma once

// The host's pressure figures, read from the kernel's information files: CPU time counters,
// memory, mounted file systems and network interface counters. Every call reads its file afresh
// and keeps nothing. The readers block on a small file read (the mount reader also on one
// file-system query per mount, which a hung network mount can stretch), so an event loop calls
// them through the blocking-work pool.
//
// The parsing halves take the file's text, and the readers take the host's root directory ("/"
// in production), so that tests run on fixtures. The readers forgive malformed content: most fall
// back to fixed figures, and only an unreadable /proc/stat or /proc/mounts is an error.

#include "base/error_chain.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::host {

// One interface of /proc/net/dev, its counters as the kernel keeps them (totals since boot).
struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t tx_packets = 0;

  friend bool operator==(const InterfaceCounters&, const InterfaceCounters&) = default;
};

// The interfaces of the text of /proc/net/dev in line order. The two header lines are skipped
// whatever they say; a line without a colon or with fewer than ten numbers after it is skipped.
// Words among the numbers are dropped, so the positions count numbers only.
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

// The traffic between two readings of /proc/net/dev, summed over every interface (loopback
// included). A counter that went down (an interface gone, a counter reset) gives 0, not a wrap.
struct NetworkThroughput {
  double rx_bytes = 0.0;
  double tx_bytes = 0.0;
  double rx_packets = 0.0;
  double tx_packets = 0.0;

  friend bool operator==(const NetworkThroughput&, const NetworkThroughput&) = default;
};
NetworkThroughput network_throughput(std::string_view first_text, std::string_view second_text);

// How far apart the two readings of a sample are: over a second the network figures are rates.
inline constexpr std::chrono::milliseconds kCpuSampleInterval{200};
inline constexpr std::chrono::milliseconds kNetworkSampleInterval{1000};

// The three load averages of /proc/loadavg, as the kernel writes them.
struct LoadAverages {
  double one_minute = 0.0;
  double five_minutes = 0.0;
  double fifteen_minutes = 0.0;

  friend bool operator==(const LoadAverages&, const LoadAverages&) = default;
};

// The first three fields of the text of /proc/loadavg; one that is not a number reads 0.0. Fewer
// than three fields give 0.1 for all three, the figure a quiet host shows.
LoadAverages parse_load_averages(std::string_view text);

// <root>/proc/loadavg parsed; an unreadable file gives 0.1 for all three. Never an error.
LoadAverages read_load_averages(const std::filesystem::path& root = "/");

// The aggregate "cpu" line of /proc/stat, in clock ticks since boot.
struct CpuTimes {
  std::uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal + guest
                            // + guest_nice
  std::uint64_t idle = 0;   // idle + iowait

  friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

// The first line of the text of /proc/stat, when it is the aggregate "cpu" line (not "cpu0") with
// at least user, nice, system and idle as numbers; the six later counters count 0 when missing or
// malformed. None otherwise.
std::optional<CpuTimes> parse_cpu_times(std::string_view text);

// <root>/proc/stat read and parsed; "Cannot read /proc/stat" when it cannot be read or parsed.
base::Result<CpuTimes> read_cpu_usage(const std::filesystem::path& root = "/");

// The busy fraction of all CPUs between two readings, 0.0 to 1.0; 0.0 when no tick passed (or the
// counters went back).
double cpu_busy_fraction(const CpuTimes& first, const CpuTimes& second);

// Memory in GB of 2^30 bytes.
struct MemoryInfo {
  double total_gb = 0.0;
  double used_gb = 0.0;
  double available_gb = 0.0;
  // used / total: infinite or NaN when the file gives no total; the caller decides how to show it.
  double usage_fraction = 0.0;

  friend bool operator==(const MemoryInfo&, const MemoryInfo&) = default;
};

// The text of /proc/meminfo: the last "MemTotal:" and "MemAvailable:" lines with a figure decide
// (a figure that is no number counts 0 kB); used = total - available.
MemoryInfo parse_memory_info(std::string_view text);

// <root>/proc/meminfo parsed; an unreadable file gives 8 GB total, 4 used, 4 available, 0.5.
MemoryInfo read_memory_info(const std::filesystem::path& root = "/");

// One mounted file system with its sizes in GB of 2^30 bytes.
struct FilesystemUsage {
  std::string device;
  std::string mount_point;  // as /proc/mounts writes it, escapes (\040) not decoded
  std::string fs_type;
  double total_gb = 0.0;
  double used_gb = 0.0;  // blocks reserved for the superuser count as used
  double available_gb = 0.0;
  double usage_fraction = 0.0;  // used / total; 0.0 when the total is 0

  friend bool operator==(const FilesystemUsage&, const FilesystemUsage&) = default;
};

// What a file-system query (statvfs) gives for a mount point.
struct FilesystemBlocks {
  std::uint64_t fragment_size = 0;  // the block unit; the block size stands in when it is 0
  std::uint64_t block_size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t blocks_available = 0;  // to unprivileged users
};
// None when the path cannot be queried.
using FilesystemQuery = std::function<std::optional<FilesystemBlocks>(const std::string& path)>;

// statvfs on the path exactly as given.
std::optional<FilesystemBlocks> query_statvfs(const std::string& path);

// The mounts of the text of /proc/mounts in line order, each sized by `query`. Lines of fewer than
// three fields, of type devtmpfs, sysfs or proc, or whose query fails are skipped; when none is
// left, the list holds one placeholder: "unknown" on "/" of type "unknown", all figures 0.
std::vector<FilesystemUsage> parse_mounts(std::string_view text, const FilesystemQuery& query);

// <root>/proc/mounts parsed and sized with statvfs (the mount points are the host's own paths,
// not under `root`); "Failed to read /proc/mounts: <os error>" when the file cannot be read.
base::Result<std::vector<FilesystemUsage>> read_mounts(const std::filesystem::path& root = "/");

// Why the host's uptime could not be read: a machine-readable code ("UPTIME_READ_FAILED",
// "UPTIME_PARSE_EMPTY", "UPTIME_PARSE_INVALID") and the message.
struct UptimeError {
  std::string code;
  std::string message;
};

// The first number of <root>/proc/uptime as a duration, fraction kept to the nanosecond.
// "Cannot read /proc/uptime: {os error}", "Empty or invalid /proc/uptime content" (no field) or
// "Invalid uptime value in /proc/uptime: {field}". A value that is negative, not finite or beyond
// what a duration holds is refused as invalid too.
boost::system::result<std::chrono::nanoseconds, UptimeError> read_uptime(
    const std::filesystem::path& root = "/");

// The plain mean of the usage fractions, every entry weighing the same (pseudo file systems of
// size 0 and the placeholder included); 0.0 for no entry.
double average_usage_fraction(std::span<const FilesystemUsage> mounts);

// read_mounts averaged; its error unchanged.
base::Result<double> average_disk_usage(const std::filesystem::path& root = "/");

}  // namespace halvex::host
