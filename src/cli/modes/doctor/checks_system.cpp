/*
 * Gathers memory, disk, processor and load figures from the files under a root directory and
 * judges them in one check. Each reader loads a whole file with read_small_file, cuts it with
 * lines_of or fields_of, or both, and turns unusable input into a fallback value. The cut pieces
 * are views into the loaded text, so that text has to stay alive while they are used.
 * doctor_check_system collects the figures, and system_resources_check turns them into text and a
 * status without touching the host.
 */
#include "cli/modes/doctor/checks_system.hpp"

#include <fmt/format.h>

#include <sched.h>
#include <sys/statvfs.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvex::cli {
namespace fs = std::filesystem;
namespace {

// /proc files are small; a cap keeps a strange root from making us read without end.
constexpr std::size_t kMaxProcFileBytes = 1 << 20;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxProcFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read with eofbit and failbit set, which is the normal
  // case here, so only badbit counts as a failure.
  if (in.bad()) return std::nullopt;
  // gcount is the number of bytes really read; without this cut the text would keep a long tail of
  // NUL characters.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b". Empty lines in between are kept,
// and a '\r' is dropped only where a '\n' follows it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Newlines count as space, so a whole one-line file can be passed as well as a single line. Runs
// of space give no empty fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The whole text must be a number that fits: "12kB", "-1" and a value beyond 64 bits all give
// nullopt. from_chars accepts no plus sign, so one is removed first.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first "<key>" line of meminfo whose figure parses, in bytes.
std::uint64_t meminfo_bytes(const fs::path& root, std::string_view key) {
  const auto text = read_small_file(root / "proc/meminfo");
  if (!text) return 0;
  for (const auto line : lines_of(*text)) {
    if (line.substr(0, key.size()) != key) continue;
    const auto fields = fields_of(line);
    if (fields.size() < 2) continue;
    // The figure is in KiB: "MemTotal: 16384 kB" gives 16384 << 10 = 16777216 bytes.
    if (const auto kib = parse_unsigned(fields[1])) return *kib << 10;
  }
  return 0;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  // Tests for overflow before it can happen: b > max / a holds exactly when a * b would not fit.
  // Zero is ruled out first because of the division.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// Processors this process may use: its CPU affinity, narrowed by a control-group CPU quota.
unsigned available_parallelism() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
  // hardware_concurrency may itself return 0 when it cannot tell, so the steps below read 0 as "no
  // count yet".
  if (count == 0) count = std::thread::hardware_concurrency();
  if (const auto quota = read_small_file("/sys/fs/cgroup/cpu.max")) {
    const auto fields = fields_of(*quota);
    if (fields.size() >= 2) {
      // A group without a limit has the word "max" here, which does not parse, so the count stays
      // as it was.
      const auto max = parse_unsigned(fields[0]);
      const auto period = parse_unsigned(fields[1]);
      if (max && period && *period != 0) {
        // Rounded up, so part of a processor counts as a whole one: 150000 in a period of 100000
        // gives (150000 + 99999) / 100000 = 2. A quota of 0 still gives 1.
        const auto limit =
            static_cast<unsigned>(std::max<std::uint64_t>(1, (*max + *period - 1) / *period));
        if (count == 0 || limit < count) count = limit;
      }
    }
  }
  return count == 0 ? 1 : count;
}

std::string usage_line(std::string_view label, std::uint64_t total, std::uint64_t available) {
  return fmt::format("{}: {:.1f}GB ({:.1f}GB available, {:.1f}% used)", label, bytes_to_gb(total),
                     bytes_to_gb(available), used_percent(total, available));
}

}  // namespace

std::uint64_t doctor_total_memory(const fs::path& root) { return meminfo_bytes(root, "MemTotal:"); }

std::uint64_t doctor_available_memory(const fs::path& root) {
  return meminfo_bytes(root, "MemAvailable:");
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> doctor_root_disk_space(
    const fs::path& root) {
  const auto mounts = read_small_file(root / "proc/mounts");
  if (!mounts) return std::nullopt;
  for (const auto line : lines_of(*mounts)) {
    const auto fields = fields_of(line);
    if (fields.size() < 3 || fields[1] != "/") continue;
    // The mount list only shows that "/" is mounted; the figures come from the filesystem that
    // holds `root`.
    struct statvfs stats {};
    if (::statvfs(root.c_str(), &stats) != 0) return std::nullopt;
    // f_blocks and f_bavail are counted in units of f_frsize; f_bsize stands in when that is 0.
    const std::uint64_t block = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
    return std::pair{saturating_multiply(stats.f_blocks, block),
                     saturating_multiply(stats.f_bavail, block)};
  }
  return std::nullopt;
}

unsigned doctor_cpu_count(const fs::path& root) {
  const auto text = read_small_file(root / "proc/cpuinfo");
  if (!text) return available_parallelism();
  unsigned count = 0;
  for (const auto line : lines_of(*text)) {
    if (line.size() >= 9 && line.substr(0, 9) == "processor") ++count;
  }
  // A readable file without such lines gives 1; the affinity count is used only when the file
  // cannot be read.
  return count == 0 ? 1 : count;
}

double doctor_load_average(const fs::path& root) {
  const auto text = read_small_file(root / "proc/loadavg");
  if (!text) return 0.0;
  const auto fields = fields_of(*text);
  if (fields.empty()) return 0.0;
  const std::string first(fields[0]);
  char* end = nullptr;
  const double value = std::strtod(first.c_str(), &end);
  // The number must fill the whole first field: "0.52" is taken, "0.52x" gives 0.
  if (end != first.c_str() + first.size()) return 0.0;
  return value;
}

DoctorCheck system_resources_check(const SystemFigures& figures) {
  DoctorCheck check{"System Resources", CheckStatus::Healthy, {}};
  check.details.push_back(usage_line("Memory", figures.total_memory, figures.available_memory));
  // Strictly more than 90, so exactly 90.0 stays Healthy. The processor count and the load further
  // down are shown but never change the status.
  if (used_percent(figures.total_memory, figures.available_memory) > 90.0) {
    check.raise(CheckStatus::Warning);
  }
  if (figures.disk) {
    const auto [total, available] = *figures.disk;
    check.details.push_back(usage_line("Disk", total, available));
    if (used_percent(total, available) > 90.0) check.raise(CheckStatus::Warning);
  }
  check.details.push_back(fmt::format("CPUs: {} cores", figures.cpus));
  check.details.push_back(fmt::format("Load: {:.2f}", figures.load));
  return check;
}

DoctorCheck doctor_check_system(const fs::path& root) {
  SystemFigures figures;
  figures.total_memory = doctor_total_memory(root);
  figures.available_memory = doctor_available_memory(root);
  figures.disk = doctor_root_disk_space(root);
  figures.cpus = doctor_cpu_count(root);
  figures.load = doctor_load_average(root);
  return system_resources_check(figures);
}

}  // namespace halvex::cli
