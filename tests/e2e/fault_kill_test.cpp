// SIGKILL while the server writes its persisted registry (during its start-up write and during
// the write at a clean stop): whatever moment the kill hits, the next start finds a whole
// registry, old or new, never a torn one, and starts serving.

#include "e2e/fault_harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

namespace halvex::test_support::faults {
namespace {

// Registers `count` capabilities of one vantle at once, so that the registry file grows large
// enough for its writes to take a while.
void register_batch(const Gate& gate, int batch, int count) {
  json::array capabilities;
  for (int i = 0; i < count; ++i) {
    capabilities.emplace_back("batch-" + std::to_string(batch) + "-" + std::to_string(i));
  }
  const json::object params{{"vantle", "batcher-" + std::to_string(batch)},
                            {"transport", "unix://" + gate.provider_socket("batcher")},
                            {"capabilities", std::move(capabilities)}};
  const auto answer = gate.call("route.register", params);
  ASSERT_TRUE(answer && answer->as_object().contains("result"))
      << (answer ? json::serialize(*answer) : "no answer");
}

TEST(FaultKill, AKillDuringARegistryWriteLeavesAWholeRegistry) {
  constexpr int kCycles = 8;
  TempDir dir;
  Gate gate(dir);
  ASSERT_TRUE(gate.ready()) << "halvex did not come up";
  register_batch(gate, 0, 900);
  std::set<Registration> whole_before;  // what the last whole file held

  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // The kill falls at a different point of the write each time: after a stop was asked for
    // (the write at a clean stop) or while the server starts (the start-up write).
    if (cycle % 2 == 1) {
      gate.process().send_signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * cycle));
      gate.process().send_signal(SIGKILL);
      ASSERT_TRUE(gate.process().wait_for_exit(kPatience).has_value());
    } else {
      gate.process().send_signal(SIGKILL);
      ASSERT_TRUE(gate.process().wait_for_exit(kPatience).has_value());
      gate.start();
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * cycle));
      gate.process().send_signal(SIGKILL);
      ASSERT_TRUE(gate.process().wait_for_exit(kPatience).has_value());
    }
    // Only a whole file, or none yet, may be left.
    if (fs::exists(gate.registry_file())) {
      const auto persisted = persisted_registrations(gate.registry_file());
      ASSERT_TRUE(persisted.has_value()) << "torn registry after the kill";
      // Registrations are only ever added: a newer file holds all an older one held.
      for (const auto& entry : whole_before) {
        EXPECT_TRUE(persisted->contains(entry)) << entry.first << " lost";
      }
      whole_before = *persisted;
    }
    gate.start();
    ASSERT_TRUE(gate.ready()) << "halvex did not start after the kill";
    register_batch(gate, cycle, 100);
  }

  const auto status = gate.terminate();
  ASSERT_TRUE(status.has_value()) << "halvex did not stop on SIGTERM";
  EXPECT_TRUE(status->success()) << "exit " << status->code << ", signal " << status->signal;
  const auto persisted = persisted_registrations(gate.registry_file());
  ASSERT_TRUE(persisted.has_value()) << "no whole registry after the clean stop";
  EXPECT_TRUE(persisted->contains(
      {"batch-" + std::to_string(kCycles) + "-99", "batcher-" + std::to_string(kCycles)}));
  EXPECT_EQ(gate.sanitizer_reports(), "");
}

}  // namespace
}  // namespace halvex::test_support::faults
