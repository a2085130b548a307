// "system.load" against a fixture directory laid out like the host's /proc.

#include "handlers/system/system_load.hpp"

#include "support/temp_dir.hpp"

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace halvex::system {
namespace {

namespace fs = std::filesystem;

// Checks that the reported load is the first figure of loadavg divided by the processor count,
// capped at 1, with 0 for a missing or unreadable figure and null for a non-finite one. The four
// processors are written once; loadavg is replaced for each case.
TEST(SystemLoad, AnswersTheLoadPerProcessorOrNull) {
  test_support::TempDir root;
  fs::create_directories(root.path() / "proc");
  std::ofstream(root.path() / "proc/cpuinfo", std::ios::binary)
      << "processor: 0\nprocessor: 1\nprocessor: 2\nprocessor: 3\n";
  struct Case {
    const char* loadavg;         // nullptr: no file
    std::optional<double> load;  // none: null
  };
  // Four processors: 1.00 / 4 = 0.25, while 9.00 / 4 = 2.25 is capped to 1.0.
  const Case cases[] = {
      {"1.00 0.80 0.60 2/300 77\n", 0.25},
      {"9.00 0.80 0.60 2/300 77\n", 1.0},
      {nullptr, 0.0},
      {"busy\n", 0.0},
      {"-inf 0 0\n", std::nullopt},  // not finite: written as null
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so the nullptr case really finds none; removing a missing
    // file is no error.
    fs::remove(root.path() / "proc/loadavg");
    if (c.loadavg != nullptr) std::ofstream(root.path() / "proc/loadavg") << c.loadavg;
    const auto answer = handle_system_load(root.path());
    ASSERT_TRUE(answer.is_object());
    ASSERT_EQ(answer.as_object().size(), 1u);
    const auto& load = answer.at("load");
    if (c.load) {
      ASSERT_TRUE(load.is_double()) << (c.loadavg ? c.loadavg : "(none)");
      EXPECT_DOUBLE_EQ(load.as_double(), *c.load);
    } else {
      EXPECT_TRUE(load.is_null());
    }
  }
}

}  // namespace
}  // namespace halvex::system
