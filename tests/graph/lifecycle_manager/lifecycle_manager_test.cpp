/*
 * Checks what a freshly made manager holds, and that a copy works on the same state as its source.
 * The fixture points HALVEX_SOCKET_DIR at a temporary directory before a test makes its manager;
 * the tests then reach the shared state through callbacks given to read() and write().
 */
#include "graph/lifecycle_manager/lifecycle_manager.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvex::lifecycle_manager {
namespace {

using namespace std::chrono_literals;

class LifecycleManagerTest : public ::testing::Test {
 protected:
  LifecycleManagerTest() { env_.set("HALVEX_SOCKET_DIR", dir_.path().string()); }

  // Both members are built before the constructor body runs, so dir_ already has its path when
  // env_ stores it.
  test_env::EnvScope env_;
  test_env::TempDir dir_;
};

TEST_F(LifecycleManagerTest, StartsEmptyWithItsMonitoringSettings) {
  const auto manager = LifecycleManager::make("family-1");

  EXPECT_EQ(manager.family_id(), "family-1");
  EXPECT_EQ(manager.monitoring_interval(), 10s);
  // Ties the health checker to the directory the fixture put in the environment.
  EXPECT_EQ(manager.health_checker().socket_dir, dir_.path());
  EXPECT_EQ(manager.health_checker().timeout, 5s);
  EXPECT_TRUE(manager.vantles()->read([](const auto& vantles) { return vantles.empty(); }));
  EXPECT_TRUE(manager.socket_nucleation()->read(
      [](const auto& nucleation) { return nucleation.assignments.empty(); }));
  EXPECT_FALSE(manager.shutdown()->read([](bool down) { return down; }));
}

TEST_F(LifecycleManagerTest, AcceptsAnEmptyFamilyId) {
  EXPECT_EQ(LifecycleManager::make("").family_id(), "");
}

TEST_F(LifecycleManagerTest, CopiesShareTheRegistriesAndTheShutdownFlag) {
  const auto manager = LifecycleManager::make("family-1");
  const auto copy = manager;
  // Written through the copy and read back through the original below; separate registries would
  // leave the count there at 0.
  copy.vantles()->write([](auto& vantles) { vantles.emplace("ferrox", ManagedVantle{}); });
  copy.shutdown()->write([](bool& down) { down = true; });

  EXPECT_EQ(manager.vantles()->read([](const auto& vantles) { return vantles.count("ferrox"); }),
            1u);
  EXPECT_TRUE(manager.shutdown()->read([](bool down) { return down; }));
  // Nothing was written to the assignments, so finding both empty would not prove sharing; the
  // returned handles are compared instead.
  EXPECT_EQ(manager.socket_nucleation(), copy.socket_nucleation());
  // A second manager has registries of its own.
  EXPECT_TRUE(LifecycleManager::make("family-1").vantles()->read([](const auto& vantles) {
    // The family id is the same and "ferrox" is still registered in the first manager, so an equal
    // id does not join registries.
    return vantles.empty();
  }));
}

}  // namespace
}  // namespace halvex::lifecycle_manager
