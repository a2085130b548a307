// "system.compute" against a fixture directory laid out like the host's /proc and /sys.

#include "handlers/system/compute_inventory.hpp"

#include "support/env_scope.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halvex::system {
namespace {

namespace fs = std::filesystem;
using test_env::EnvScope;

// Runs the compute inventory over files written beneath a temporary root, so the answer depends on
// what a test lays out and on the variables it sets, not on the machine. A test writes the files,
// fixes the gate id through the environment, then hands the root to the handler. Comparing
// serialized text also pins member order.
class SystemCompute : public ::testing::Test {
 protected:
  void put(const std::string& relative, const std::string& content) {
    const fs::path path = root.path() / relative;
    // An output stream does not create directories; without this the open would fail and the
    // content be lost silently.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  test_support::TempDir root;
  EnvScope env;
};

TEST_F(SystemCompute, AnswersTheWireFormOfTheSnapshot) {
  env.set("HALVEX_GATE_ID", "gate-3");
  put("proc/driver/nvidia/gpus/0000:65:00.0/information", "Model:\t\t A40 \nIRQ: 1\n");
  // 48318382080 bytes / 1048576 = 46080 MB.
  put("sys/bus/pci/devices/0000:65:00.0/mem_info_vram_total", "48318382080\n");
  // 16303428 kB / 1048576 = 15.5, and the fraction is dropped to give 15.
  put("proc/meminfo", "MemTotal:       16303428 kB\n");
  put("proc/cpuinfo", "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\n");
  EXPECT_EQ(boost::json::serialize(handle_system_compute(root.path())),
            R"({"cpu_cores":3,"gpus":[{"gate_id":"gate-3","name":"A40","vram_mb":46080}],)"
            R"("ram_gb":15})");
}

TEST_F(SystemCompute, GateIdFallsBackToTheHostName) {
  // With no Model line, memory file or processor list, the answer still has a generic name, zeros
  // and one core.
  put("proc/driver/nvidia/gpus/a/information", "no model here\n");
  env.unset("HALVEX_GATE_ID");
  env.set("HOSTNAME", "box-1");
  EXPECT_EQ(boost::json::serialize(handle_system_compute(root.path())),
            R"({"cpu_cores":1,"gpus":[{"gate_id":"box-1","name":"NVIDIA GPU","vram_mb":0}],)"
            R"("ram_gb":0})");
  env.unset("HOSTNAME");
  EXPECT_EQ(handle_system_compute(root.path()).at("gpus").at(0).at("gate_id"), "unknown");
}

}  // namespace
}  // namespace halvex::system
