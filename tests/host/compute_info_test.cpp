// The host probes, against a fixture directory laid out like /proc and /sys.

#include "host/compute_info.hpp"

#include "support/env_scope.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace halvex::host {
namespace {

namespace fs = std::filesystem;
using test_env::EnvScope;

// The temporary directory stands in for the file system root: the probes take it as an argument
// and look up their proc and sys paths below it, so no result depends on the real machine.
class ComputeProbe : public ::testing::Test {
 protected:
  void put(const std::string& relative, const std::string& content) {
    const fs::path path = root.path() / relative;
    fs::create_directories(path.parent_path());
    // Binary mode keeps bytes such as "\r\n" and 0xFF as given. The stream is closed at the end of
    // the statement, so a probe called next sees the whole file.
    std::ofstream(path, std::ios::binary) << content;
  }
  void gpu(const std::string& device, const std::string& information) {
    // The directory name is also the key to the card's memory size, which is read from the entry
    // of the same name under sys/bus/pci/devices.
    put("proc/driver/nvidia/gpus/" + device + "/information", information);
  }

  test_env::TempDir root;
};

TEST_F(ComputeProbe, EmptyHostGivesTheDefaults) {
  const auto info = probe_local_hardware("g1", root.path());
  EXPECT_TRUE(info.gpus.empty());
  EXPECT_EQ(info.ram_gb, 0u);
  // Without a cpuinfo file one processor is assumed, whereas memory falls back to zero.
  EXPECT_EQ(info.cpu_cores, 1u);
}

TEST_F(ComputeProbe, ReadsGpuNamesAndVideoMemory) {
  gpu("0000:01:00.0", "Model: \t GeForce RTX 4090  \r\nIRQ: 16\n");
  // The file holds bytes and the result is in units of 1048576 bytes: 8589934592 / 1048576 = 8192.
  put("sys/bus/pci/devices/0000:01:00.0/mem_info_vram_total", "8589934592\n");
  gpu("0000:02:00.0", "IRQ: 17\n");               // no Model: line, no vram file
  gpu("0000:03:00.0", "Model: first\nModel:\n");  // the last Model: line wins, even empty
  put("sys/bus/pci/devices/0000:03:00.0/mem_info_vram_total", "-5");
  fs::create_directories(root.path() / "proc/driver/nvidia/gpus/0000:04:00.0");  // skipped

  auto info = probe_local_hardware("gate-7", root.path());
  // Four device directories give three cards, because the last one has no information file.
  ASSERT_EQ(info.gpus.size(), 3u);
  std::map<std::string, GpuInfo> by_name;
  // Directory entries come in no particular order, so the cards are looked up by name and not by
  // position.
  for (const auto& g : info.gpus) by_name[g.name] = g;
  EXPECT_EQ(by_name["GeForce RTX 4090"], (GpuInfo{"GeForce RTX 4090", 8192, "gate-7"}));
  // A card without a Model: line gets this general name, and one without a memory file gets zero.
  EXPECT_EQ(by_name["NVIDIA GPU"], (GpuInfo{"NVIDIA GPU", 0, "gate-7"}));
  EXPECT_EQ(by_name[""], (GpuInfo{"", 0, "gate-7"}));
}

TEST_F(ComputeProbe, VideoMemoryParsing) {
  struct Case {
    std::string text;
    std::uint64_t mb;
  };
  // The size rounds down, so 1048575 bytes give 0. A plus sign and surrounding white space are
  // accepted; a negative number, trailing letters or a number beyond 64 bits give 0 and the card
  // stays listed.
  const Case cases[] = {{"+1048576", 1}, {" 2097152 \n", 2},          {"", 0},       {"12ab", 0},
                        {"-1048576", 0}, {"99999999999999999999", 0}, {"1048575", 0}};
  for (const auto& c : cases) {
    gpu("d", "Model: x\n");
    put("sys/bus/pci/devices/d/mem_info_vram_total", c.text);
    const auto info = probe_local_hardware("g", root.path());
    ASSERT_EQ(info.gpus.size(), 1u) << c.text;
    EXPECT_EQ(info.gpus[0].vram_mb, c.mb) << c.text;
  }
}

TEST_F(ComputeProbe, MemoryIsWholeGibRoundedDown) {
  struct Case {
    std::string meminfo;
    std::uint64_t gb;
  };
  // MemTotal is in kB and 1048576 kB make one GiB, so 16303428 kB, about 15.5 GiB, give 15. The
  // value is the second field of the first line that starts with the label, wherever that line
  // stands.
  const Case cases[] = {
      {"MemTotal:       16303428 kB\nMemFree: 1 kB\n", 15},
      {"MemFree: 5 kB\nMemTotal: 16777216 kB\nMemTotal: 1 kB\n", 16},
      {"MemTotal:\n", 0},
      {"MemTotal: lots kB\n", 0},
      {"MemFree: 16777216 kB\n", 0},
      {"MemTotal:\nMemTotal: 16777216 kB\n", 0},  // only the first line counts
      {"MemTotal: 1048575 kB\n", 0},
      {"MemTotal: 1048576 kB\n", 1},
      {"MemTotal:\u00a016777216\u2003kB\n", 16},  // Unicode white space separates
      {"MemTotal:16777216 kB\n", 0},              // joined to the label: "kB" is second
  };
  for (const auto& c : cases) {
    put("proc/meminfo", c.meminfo);
    EXPECT_EQ(read_ram_gb(root.path()), c.gb) << c.meminfo;
  }
}

TEST_F(ComputeProbe, ProcessorLinesAreCounted) {
  put("proc/cpuinfo", "processor\t: 0\nmodel name: x\n\nprocessor\t: 1\n processor: no\n");
  // Only lines that begin with the word count: the one with a leading space is left out, so the
  // result is 2 and not 3.
  EXPECT_EQ(read_cpu_count(root.path()), 2u);
  put("proc/cpuinfo", "model name: x\n");
  // A readable file without processor lines gives 0, unlike a missing or unreadable one, which
  // gives 1. The load computation has to cope with that zero.
  EXPECT_EQ(read_cpu_count(root.path()), 0u);
  put("proc/cpuinfo", std::string("processor: \xff\n"));  // not text: as unreadable
  EXPECT_EQ(read_cpu_count(root.path()), 1u);
}

TEST_F(ComputeProbe, LoadIsPerProcessorAndCappedAtOne) {
  const std::string four = "processor: 0\nprocessor: 1\nprocessor: 2\nprocessor: 3\n";
  struct Case {
    const char* loadavg;  // nullptr: no file
    std::string cpuinfo;  // "-": no file (one processor)
    double load;
  };
  // The first field is divided by the number of processors: 1.00 / 4 = 0.25, while 9.00 / 4 = 2.25
  // is cut to 1. A first field that is no number gives 0, but "nan" and "inf" do parse and end at
  // the cap.
  const Case cases[] = {
      {"1.00 0.50 0.25 1/100 42\n", four, 0.25},
      {"9.00 1 1 1/1 1\n", four, 1.0},
      {"4.00 0 0", four, 1.0},  // exactly the processor count
      {"2.00", "-", 1.0},
      {"0.50", "-", 0.5},
      {" \t 2.00\n", four, 0.5},
      {"\u00a01.00 x", four, 0.25},  // a no-break space is white space too
      {"+2e0 0 0", four, 0.5},
      {"-2.0 0 0", four, -0.5},  // no lower bound
      {"nan 0 0", four, 1.0},
      {"inf 0 0", four, 1.0},
      {"1.00 0 0", "model name: x\n", 0.0},  // no processor counted
      {nullptr, four, 0.0},
      {"", four, 0.0},
      {"   \n", four, 0.0},
      {"load 1 1", four, 0.0},
      {"1,5 1 1", four, 0.0},
      {"0x10 1 1", four, 0.0},
      {"++1 1 1", four, 0.0},
      {"\xff 1 1", four, 0.0},  // not text
  };
  for (const auto& c : cases) {
    // Both files go before each case, or a case meant to have no file would read the one left by
    // the case before.
    fs::remove(root.path() / "proc/loadavg");
    fs::remove(root.path() / "proc/cpuinfo");
    if (c.loadavg != nullptr) put("proc/loadavg", c.loadavg);
    if (c.cpuinfo != "-") put("proc/cpuinfo", c.cpuinfo);
    EXPECT_DOUBLE_EQ(read_load_average_1m(root.path()), c.load)
        << (c.loadavg ? c.loadavg : "(none)");
  }
}

TEST(ComputeInfoJson, WrittenSortedAndReadBack) {
  const ComputeInfo info{{{"A100", 40960, "g1"}}, 62, 32};
  const auto value = boost::json::value_from(info);
  // The comparison is made on the text, so it also fixes the order of the keys, alphabetical in
  // the outer object and in each card.
  EXPECT_EQ(
      boost::json::serialize(value),
      R"({"cpu_cores":32,"gpus":[{"gate_id":"g1","name":"A100","vram_mb":40960}],"ram_gb":62})");
  const auto back = types::read_compute_info(value);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
  // A number where the list of cards belongs is refused, not read as an empty list.
  EXPECT_FALSE(types::read_compute_info(boost::json::value{{"gpus", 1}}));
}

TEST(ComputeGateId, FromEnvironment) {
  EnvScope env;
  env.set("HALVEX_GATE_ID", "gate-a");
  env.set("HOSTNAME", "host-b");
  EXPECT_EQ(compute_gate_id_from_env(), "gate-a");
  env.set("HALVEX_GATE_ID", "");
  // An empty value still counts as set, so HOSTNAME is not consulted.
  EXPECT_EQ(compute_gate_id_from_env(), "");
  env.unset("HALVEX_GATE_ID");
  EXPECT_EQ(compute_gate_id_from_env(), "host-b");
  env.unset("HOSTNAME");
  EXPECT_EQ(compute_gate_id_from_env(), "unknown");
}

}  // namespace
}  // namespace halvex::host
