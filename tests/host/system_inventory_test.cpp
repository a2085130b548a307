// The host pressure readers, on small fixtures in the kernel's file formats.

#include "host/system_inventory.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

TEST(NetDev, ParsesInterfaceLines) {
  struct Case {
    std::string body;  // after the two header lines
    std::vector<InterfaceCounters> expected;
  };
  const std::string sixteen = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";
  const Case cases[] = {
      {"", {}},
      {"    lo:" + sixteen + "\n", {{"lo", 1, 2, 9, 10}}},
      // No blank after the colon, CRLF endings, a last line without a feed.
      {"eth0:100 200 0 0 0 0 0 0 300 400 0 0 0 0 0 0\r\nwlan0:" + sixteen,
       {{"eth0", 100, 200, 300, 400}, {"wlan0", 1, 2, 9, 10}}},
      // Nine numbers, and a line without a colon: both skipped.
      {"short: 1 2 3 4 5 6 7 8 9\nno colon 1 2 3 4 5 6 7 8 9 10\nlo:" + sixteen + "\n",
       {{"lo", 1, 2, 9, 10}}},
      // A word among the numbers drops out and the later numbers move forward.
      {"x: 1 2 w 3 4 5 6 7 8 9 10 11\n", {{"x", 1, 2, 9, 10}}},
      // Unicode blanks separate and trim; a sign, a negative and an overflowing field.
      {"\u2003ppp0\u00a0:\u20031 +2 3 4 5 6 7 8 -1 99999999999999999999 9 10\n",
       {{"ppp0", 1, 2, 9, 10}}},
      // The name is only what precedes the first colon.
      {"a:b: 1 2 3 4 5 6 7 8 9 10\n", {{"a", 1, 2, 9, 10}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_net_dev(kNetDevHeader + c.body), c.expected) << c.body;
  }
  // The first two lines are headers whatever they hold.
  EXPECT_TRUE(parse_net_dev("lo:" + sixteen + "\nlo:" + sixteen + "\n").empty());
}

TEST(NetDev, ThroughputIsTheGrowthSummedOverInterfaces) {
  const std::string first = std::string(kNetDevHeader) +
                            "lo: 100 10 0 0 0 0 0 0 100 10 0 0 0 0 0 0\n"
                            "eth0: 1000 20 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n";
  const std::string second = std::string(kNetDevHeader) +
                             "lo: 150 15 0 0 0 0 0 0 150 15 0 0 0 0 0 0\n"
                             "eth0: 3000 40 0 0 0 0 0 0 600 6 0 0 0 0 0 0\n";
  EXPECT_EQ(network_throughput(first, second), (NetworkThroughput{2050, 150, 25, 6}));
  // Counters that went down (an interface gone) give 0 rather than a huge wrapped figure.
  EXPECT_EQ(network_throughput(second, first), (NetworkThroughput{}));
  // An unreadable first sample stands as empty text: the whole second sum counts.
  EXPECT_EQ(network_throughput("", second), (NetworkThroughput{3150, 750, 55, 21}));
}

TEST(CpuTimesLine, ParsesTheAggregateLineOnly) {
  struct Case {
    std::string text;
    std::optional<CpuTimes> expected;
  };
  const Case cases[] = {
      {"cpu 10 20 30 40\n", CpuTimes{100, 40}},
      {"cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 1 1 1\n", CpuTimes{55, 9}},
      {"cpu 1 2 3 4 x 6", CpuTimes{16, 4}},                 // a malformed later counter counts 0
      {"cpu 1 2 3 4 5 6 7 8 9 10 11 12", CpuTimes{55, 9}},  // past the tenth: ignored
      {"cpu\u2003+1\t2 3 4\r\n", CpuTimes{10, 4}},
      {"cpu 1 x 3 4 5", std::nullopt},
      {"cpu 1 2 3 -4 5", std::nullopt},
      {"cpu0 1 2 3 4 5", std::nullopt},
      {"cpu 1 2 3\n", std::nullopt},
      {"intr 1 2 3 4\ncpu 1 2 3 4\n", std::nullopt},  // only the first line is looked at
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_times(c.text), c.expected) << c.text;
}

TEST(CpuTimesLine, BusyFractionBetweenTwoReadings) {
  struct Case {
    CpuTimes first, second;
    double busy;
  };
  const Case cases[] = {
      {{1000, 400}, {1100, 425}, 0.75},  // a quarter of the ticks idle
      {{1000, 400}, {1000, 500}, 0.0},   // no tick passed
      {{1000, 400}, {900, 300}, 0.0},    // counters went back
      {{1000, 400}, {1100, 300}, 1.0},   // idle went back: counts as no idle time
      {{1000, 400}, {1100, 600}, 0.0},   // more idle than ticks: held at 0
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(cpu_busy_fraction(c.first, c.second), c.busy)
        << c.second.total << " " << c.second.idle;
  }
}

TEST(MemoryInfoText, TakesTotalAndAvailable) {
  struct Case {
    std::string text;
    MemoryInfo expected;
  };
  const Case cases[] = {
      {"MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    4194304 kB\n",
       {16.0, 12.0, 4.0, 0.75}},
      {"MemAvailable: 4194304 kB\r\nMemTotal: 16777216 kB", {16.0, 12.0, 4.0, 0.75}},
      // A line without a figure leaves the earlier one; a later line with one overrides.
      {"MemTotal: 16777216 kB\nMemTotal:\nMemAvailable: 1 kB\nMemAvailable: 4194304\n",
       {16.0, 12.0, 4.0, 0.75}},
      // A figure that is no number counts 0.
      {"MemTotal: 16777216 kB\nMemAvailable: lots\n", {16.0, 16.0, 0.0, 1.0}},
      // Only the line's start counts; " MemTotal:" is another line.
      {"MemTotal: 1048576\n MemTotal: 5\nXMemAvailable: 5\n", {1.0, 1.0, 0.0, 1.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_memory_info(c.text), c.expected) << c.text;
}

TEST(MemoryInfoText, NoTotalGivesANonFiniteFraction) {
  // The caller shows such a fraction as null; a made-up 0.0 would read as an idle host.
  for (const std::string text : {"", "MemTotal: x\nMemAvailable: 1048576\n", "MemAvailable: 0"}) {
    const auto info = parse_memory_info(text);
    EXPECT_EQ(info.total_gb, 0.0) << text;
    EXPECT_FALSE(std::isfinite(info.usage_fraction)) << text;
  }
}

// Fixture files laid out like /proc under a temporary root.
class ProcRoot : public ::testing::Test {
 protected:
  void write_proc(const std::string& name, const std::string& content) {
    fs::create_directories(root.path() / "proc");
    std::ofstream(root.path() / "proc" / name, std::ios::binary) << content;
  }

  test_env::TempDir root;
};

TEST_F(ProcRoot, CpuReaderFailsOnAnUnusableStatFile) {
  auto missing = read_cpu_usage(root.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cannot read /proc/stat");

  write_proc("stat", "cpu0 1 2 3 4\n");
  auto per_cpu = read_cpu_usage(root.path());
  ASSERT_FALSE(per_cpu);
  EXPECT_EQ(per_cpu.error().message(), "Cannot read /proc/stat");

  write_proc("stat", "cpu 10 20 30 40\n");
  auto times = read_cpu_usage(root.path());
  ASSERT_TRUE(times) << times.error().message();
  EXPECT_EQ(*times, (CpuTimes{100, 40}));
}

TEST_F(ProcRoot, LoadAveragesFallBackToAQuietHost) {
  const LoadAverages quiet{0.1, 0.1, 0.1};
  EXPECT_EQ(read_load_averages(root.path()), quiet);
  const struct {
    const char* text;
    LoadAverages load;
  } cases[] = {
      {"0.50 0.40 0.30 1/123 4567\n", {0.5, 0.4, 0.3}},
      {"busy 0.4 0.3 1/1 1\n", {0.0, 0.4, 0.3}},
      {"0.50 0.40\n", quiet},
      {"", quiet},
      {"1 2 3", {1.0, 2.0, 3.0}},
      {"\u00a00.5\u20030.4\t0.3", {0.5, 0.4, 0.3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_load_averages(c.text), c.load) << c.text;
    write_proc("loadavg", c.text);
    EXPECT_EQ(read_load_averages(root.path()), c.load) << c.text;
  }
}

TEST_F(ProcRoot, MemoryReaderFallsBackWhenUnreadable) {
  EXPECT_EQ(read_memory_info(root.path()), (MemoryInfo{8.0, 4.0, 4.0, 0.5}));
  write_proc("meminfo", "MemTotal: 2097152 kB\nMemAvailable: 524288 kB\n");
  EXPECT_EQ(read_memory_info(root.path()), (MemoryInfo{2.0, 1.5, 0.5, 0.75}));
}

TEST(MountsText, SizesEachKeptMount) {
  constexpr std::uint64_t kGb = 1ull << 30;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::map<std::string, FilesystemBlocks> file_systems = {
      {"/", {4096, 8192, kGb / 4096 * 10, kGb / 4096 * 4}},
      {"/run", {0, 4096, kGb / 4096 * 2, kGb / 4096 * 2}},  // fragment size 0: block size rules
      {"/sys/fs/cgroup", {4096, 4096, 0, 0}},
      {"/reserved", {1024, 1024, 0, 1024}},  // more available than total: used 0
      {"/huge", {kMax, kMax, 2, 1}},         // products saturate
  };
  std::vector<std::string> queried;
  const FilesystemQuery query = [&](const std::string& path) -> std::optional<FilesystemBlocks> {
    queried.push_back(path);
    const auto found = file_systems.find(path);
    if (found == file_systems.end()) return std::nullopt;
    return found->second;
  };
  const auto mounts = parse_mounts(
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "udev /dev devtmpfs rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "short line\n"
      "/dev/sdb1 /media/my\\040disk vfat rw 0 0\n"
      "/dev/sdc1 /reserved ext4 rw 0 0\n"
      "/dev/sdd1 /huge xfs rw 0 0\r\n",
      query);
  // The kernel's pseudo file systems are never queried; an escaped path is queried as written.
  EXPECT_EQ(queried, (std::vector<std::string>{"/", "/run", "/sys/fs/cgroup", "/media/my\\040disk",
                                               "/reserved", "/huge"}));
  const double max_gb = static_cast<double>(kMax) / static_cast<double>(kGb);
  EXPECT_EQ(mounts, (std::vector<FilesystemUsage>{
                        {"/dev/sda1", "/", "ext4", 10.0, 6.0, 4.0, 0.6},
                        {"tmpfs", "/run", "tmpfs", 2.0, 0.0, 2.0, 0.0},
                        {"cgroup2", "/sys/fs/cgroup", "cgroup2", 0.0, 0.0, 0.0, 0.0},
                        {"/dev/sdc1", "/reserved", "ext4", 0.0, 0.0, 1.0 / 1024, 0.0},
                        {"/dev/sdd1", "/huge", "xfs", max_gb, 0.0, max_gb, 0.0},
                    }));
}

TEST(MountsText, NothingLeftGivesOnePlaceholder) {
  const FilesystemQuery none = [](const std::string&) { return std::nullopt; };
  const std::vector<FilesystemUsage> placeholder = {{"unknown", "/", "unknown"}};
  for (const std::string text : {"", "proc /proc proc rw 0 0\n", "/dev/sda1 / ext4 rw 0 0\n"}) {
    EXPECT_EQ(parse_mounts(text, none), placeholder) << text;
  }
}

TEST(MountsText, AverageWeighsEveryEntryTheSame) {
  std::vector<FilesystemUsage> mounts(2);
  mounts[0].usage_fraction = 0.5;
  EXPECT_DOUBLE_EQ(average_usage_fraction(mounts), 0.25);
  EXPECT_EQ(average_usage_fraction({}), 0.0);
}

TEST_F(ProcRoot, MountsReaderQueriesTheRealPaths) {
  // One directory is listed plainly, one with its blank escaped as the kernel writes it: the
  // escaped name is no path, so that mount drops out.
  const fs::path plain = root.path() / "plain";
  const fs::path spaced = root.path() / "with blank";
  fs::create_directories(plain);
  fs::create_directories(spaced);
  write_proc("mounts", "dev1 " + plain.string() + " ext4 rw 0 0\n" + "dev2 " +
                           root.path().string() + "/with\\040blank ext4 rw 0 0\n");
  auto mounts = read_mounts(root.path());
  ASSERT_TRUE(mounts) << mounts.error().message();
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].mount_point, plain.string());
  EXPECT_GT((*mounts)[0].total_gb, 0.0);
  const auto& m = (*mounts)[0];
  EXPECT_DOUBLE_EQ(m.used_gb + m.available_gb, m.total_gb);
  // A second reading of the same file system: other writers on the machine may have moved its
  // figures a little in between, so only a close match is asked for.
  EXPECT_NEAR(*average_disk_usage(root.path()), m.usage_fraction, 0.01);
}

TEST_F(ProcRoot, MountsReaderReportsAnUnreadableFile) {
  auto mounts = read_mounts(root.path());
  ASSERT_FALSE(mounts);
  EXPECT_EQ(mounts.error().message(), "Failed to read /proc/mounts: No such file or directory");
  auto average = average_disk_usage(root.path());
  ASSERT_FALSE(average);
  EXPECT_EQ(average.error().message(), mounts.error().message());

  write_proc("mounts", "dev / ext4 rw 0 0\n\xff\n");  // not text
  EXPECT_FALSE(read_mounts(root.path()));
}

TEST_F(ProcRoot, UptimeReaderKeepsTheFractionAndNamesEachFailure) {
  auto missing = read_uptime(root.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "UPTIME_READ_FAILED");
  EXPECT_TRUE(missing.error().message.starts_with("Cannot read /proc/uptime: "));

  const struct {
    const char* text;
    std::chrono::nanoseconds uptime;
  } readable[] = {
      {"12345.67 54321.00\n", std::chrono::seconds(12345) + std::chrono::nanoseconds(670000000)},
      {"\u00a012.5\u2003 1.0", std::chrono::milliseconds(12500)},  // Unicode white space
      {"+7 1.0\n", std::chrono::seconds(7)},
      {"1e2 1.0\n", std::chrono::seconds(100)},
  };
  for (const auto& c : readable) {
    write_proc("uptime", c.text);
    auto uptime = read_uptime(root.path());
    ASSERT_TRUE(uptime) << c.text;
    EXPECT_EQ(*uptime, c.uptime) << c.text;
  }

  struct Case {
    const char* text;
    const char* code;
    const char* message;
  };
  for (const Case& c : {
           Case{"", "UPTIME_PARSE_EMPTY", "Empty or invalid /proc/uptime content"},
           Case{" \n", "UPTIME_PARSE_EMPTY", "Empty or invalid /proc/uptime content"},
           Case{"abc 1.0\n", "UPTIME_PARSE_INVALID", "Invalid uptime value in /proc/uptime: abc"},
           Case{"-5.0 1.0\n", "UPTIME_PARSE_INVALID", "Invalid uptime value in /proc/uptime: -5.0"},
           Case{"nan 1.0\n", "UPTIME_PARSE_INVALID", "Invalid uptime value in /proc/uptime: nan"},
       }) {
    write_proc("uptime", c.text);
    auto failed = read_uptime(root.path());
    ASSERT_FALSE(failed) << c.text;
    EXPECT_EQ(failed.error().code, c.code) << c.text;
    EXPECT_EQ(failed.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace halvex::host
