// SIGKILL while the server writes its persisted registry (during its start-up write and during
// the write at a clean stop): whatever moment the kill hits, the next start finds a whole
// registry, old or new, never a torn one, and starts serving.

#include "e2e/fault_harness.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace halvex::test_support::faults {
namespace {

// Registers `count` capabilities of one vantle at once, so that the registry file grows large
// enough for its writes to take a while.
void register_batch(const Gate& gate, int batch, int count) {
  bj::array capabilities;
  for (int i = 0; i < count; ++i) {
    capabilities.emplace_back("batch-" + std::to_string(batch) + "-" + std::to_string(i));
  }
  const bj::object params{{"vantle", "batcher-" + std::to_string(batch)},
                          {"transport", "unix://" + gate.provider_socket("batcher")},
                          {"capabilities", std::move(capabilities)}};
  const auto answer = gate.call("route.register", params);
  ASSERT_TRUE(answer && answer->as_object().contains("result"))
      << (answer ? bj::serialize(*answer) : "no answer");
}

// Whether a registry write of the server with process id `pid` is under way (or, once the server
// is dead, was cut short): the new registry is written to a temporary file beside it
// (".<name>.<pid>.<serial>.tmp"), which the rename that ends the write takes away, so a temporary
// file left by a killed server shows that the kill landed between the write's start and its end.
bool registry_write_open(const Gate& gate, pid_t pid) {
  const std::string prefix =
      "." + gate.registry_file().filename().string() + "." + std::to_string(pid) + ".";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(gate.run_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) return true;
  }
  return false;
}

// The inode of the registry file, 0 when there is none: a write that ended replaced it.
ino_t registry_inode(const Gate& gate) {
  struct stat status {};
  return ::stat(gate.registry_file().c_str(), &status) == 0 ? status.st_ino : 0;
}

// Watches, without pause, for the server's next registry write to begin, so that a kill sent
// straight after lands inside it; false when the server ended, the write was over before it was
// seen, or the patience ran out first.
bool registry_write_begun(Gate& gate) {
  const pid_t pid = gate.process().pid();
  const ino_t before = registry_inode(gate);
  const auto deadline = deadline_in(kPatience);
  while (!registry_write_open(gate, pid)) {
    if (!gate.process().running() || registry_inode(gate) != before ||
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
  return true;
}

TEST(FaultKill, AKillDuringARegistryWriteLeavesAWholeRegistry) {
  constexpr int kCycles = 8;
  TempDir dir;
  Gate gate(dir);
  ASSERT_TRUE(gate.ready()) << "halvex did not come up";
  register_batch(gate, 0, 900);
  std::set<Registration> whole_before;  // what the last whole file held
  int stop_writes_cut = 0;              // kills that landed inside the write at a clean stop
  int startup_writes_cut = 0;           // kills that landed inside the start-up write

  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // The kill falls inside a write, as soon as the write is seen to begin: the write at a
    // clean stop (after a stop was asked for) or the start-up write (while the server starts).
    // Where in the write it lands varies with the scheduling.
    if (cycle % 2 == 1) {
      gate.process().send_signal(SIGTERM);
      registry_write_begun(gate);
      gate.process().send_signal(SIGKILL);
      ASSERT_TRUE(gate.process().wait_for_exit(kPatience).has_value());
      if (registry_write_open(gate, gate.process().pid())) ++stop_writes_cut;
    } else {
      gate.process().send_signal(SIGKILL);
      ASSERT_TRUE(gate.process().wait_for_exit(kPatience).has_value());
      gate.start();
      registry_write_begun(gate);
      gate.process().send_signal(SIGKILL);
      ASSERT_TRUE(gate.process().wait_for_exit(kPatience).has_value());
      if (registry_write_open(gate, gate.process().pid())) ++startup_writes_cut;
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

  // Without a kill inside each kind of write, the whole files above prove nothing.
  EXPECT_GT(stop_writes_cut, 0) << "no kill landed inside the write at a clean stop";
  EXPECT_GT(startup_writes_cut, 0) << "no kill landed inside the start-up write";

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
