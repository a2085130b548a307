#include "graph/lifecycle_manager/lifecycle_manager.hpp"

#include "types/env_scope.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace halvex::lifecycle_manager {
namespace {

using namespace std::chrono_literals;

class LifecycleManagerTest : public ::testing::Test {
 protected:
  LifecycleManagerTest() { env_.set("HALVEX_SOCKET_DIR", dir_.path().string()); }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
};

TEST_F(LifecycleManagerTest, StartsEmptyWithItsMonitoringSettings) {
  const auto manager = LifecycleManager::make("family-1");

  EXPECT_EQ(manager.family_id(), "family-1");
  EXPECT_EQ(manager.monitoring_interval(), 10s);
  EXPECT_EQ(manager.health_checker().socket_dir, dir_.path());
  EXPECT_EQ(manager.health_checker().timeout, 5s);
  EXPECT_TRUE(manager.vantles()->value.empty());
  EXPECT_TRUE(manager.socket_nucleation()->value.assignments.empty());
  EXPECT_FALSE(manager.shutdown()->value);
}

TEST_F(LifecycleManagerTest, AcceptsAnEmptyFamilyId) {
  EXPECT_EQ(LifecycleManager::make("").family_id(), "");
}

TEST_F(LifecycleManagerTest, CopiesShareTheRegistriesAndTheShutdownFlag) {
  const auto manager = LifecycleManager::make("family-1");
  const auto copy = manager;
  {
    std::unique_lock lock(copy.vantles()->lock);
    copy.vantles()->value.emplace("ferrox", ManagedVantle{});
  }
  {
    std::unique_lock lock(copy.shutdown()->lock);
    copy.shutdown()->value = true;
  }

  std::shared_lock lock(manager.vantles()->lock);
  EXPECT_EQ(manager.vantles()->value.count("ferrox"), 1u);
  EXPECT_TRUE(manager.shutdown()->value);
  EXPECT_EQ(manager.socket_nucleation(), copy.socket_nucleation());
  // A second manager has registries of its own.
  EXPECT_TRUE(LifecycleManager::make("family-1").vantles()->value.empty());
}

}  // namespace
}  // namespace halvex::lifecycle_manager
