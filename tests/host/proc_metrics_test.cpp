// The memory and uptime readers of the topology metrics, on fixtures in the kernel's formats.

#include "host/proc_metrics.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;

// A root whose proc/<name> holds `text`, or has no such file.
class ProcFixture {
 public:
  void write(const std::string& name, const std::optional<std::string>& text) {
    fs::create_directories(dir_.path() / "proc");
    fs::remove(dir_.path() / "proc" / name);
    if (text) std::ofstream(dir_.path() / "proc" / name, std::ios::binary) << *text;
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
};

TEST(ProcMeminfo, BytesOfTotalAndUsed) {
  struct Case {
    std::optional<std::string> text;
    ProcMemory expected;
  };
  constexpr std::uint64_t kKb = 1024;
  const Case cases[] = {
      {"MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    4096000 kB\n",
       {16384000 * kKb, 12288000 * kKb}},
      {"MemTotal: 800 kB\nMemAvailable: 200 kB", {800 * kKb, 600 * kKb}},
      // No MemAvailable: all of it counts as used.
      {"MemTotal: 800 kB\n", {800 * kKb, 800 * kKb}},
      // More available than total: used is 0, not a wrap-around.
      {"MemTotal: 100 kB\nMemAvailable: 200 kB\n", {100 * kKb, 0}},
      // No blank after the colon: the second field is the unit, and the total stays 0.
      {"MemTotal:800 kB\nMemAvailable: 200 kB\n", {0, 0}},
      // A bad later line keeps the earlier value; a good later line overrides it.
      {"MemTotal: 800 kB\nMemTotal: lots\nMemAvailable: 100 kB\nMemAvailable: 300 kB\r\n",
       {800 * kKb, 500 * kKb}},
      {"", {0, 0}},
      {std::nullopt, {0, 0}},
      {std::string("MemTotal: 800 kB\n\xff\n"), {0, 0}},  // not UTF-8: unreadable
  };
  for (const auto& c : cases) {
    ProcFixture root;
    root.write("meminfo", c.text);
    const auto memory = read_proc_meminfo(root.path());
    EXPECT_EQ(memory.total_bytes, c.expected.total_bytes) << c.text.value_or("<missing>");
    EXPECT_EQ(memory.used_bytes, c.expected.used_bytes) << c.text.value_or("<missing>");
  }
}

TEST(ProcUptime, WholeSecondsOfTheFirstNumber) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"42.99 1000.00\n", 42},  // truncated, not rounded; the idle time is not read
      {"-3.5 1.0\n", 0},
      {"", 0},
      {"  \n", 0},
      {"abc 1.0\n", 0},
      {"12.5x 1.0\n", 0},
      {"+7.0\n", 7},
      {"1e30\n", std::numeric_limits<std::uint64_t>::max()},
      {"1e400\n", std::numeric_limits<std::uint64_t>::max()},
      {"1e-400\n", 0},
      {"nan\n", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ProcFixture root;
    root.write("uptime", c.text);
    EXPECT_EQ(read_proc_uptime(root.path()), c.expected) << c.text.value_or("<missing>");
  }
}

}  // namespace
}  // namespace halvex::host
