#include "base/logging.hpp"

#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace halvex::base {
namespace {

std::shared_ptr<spdlog::logger> module_logger_on_another_thread(std::string_view name) {
  std::shared_ptr<spdlog::logger> found;
  std::thread([&] { found = module_logger(name); }).join();
  return found;
}

TEST(ModuleLogger, IsTheRegisteredLoggerOnEveryCall) {
  // Built at run time: the name is found by its text, not by where the text lives.
  const std::string name = std::string("base::logging_test::") + "same";
  const auto first = module_logger(name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name(), name);
  EXPECT_EQ(spdlog::get(name), first);
  EXPECT_EQ(module_logger("base::logging_test::same"), first);
  EXPECT_EQ(module_logger_on_another_thread(name), first);
  EXPECT_NE(module_logger("base::logging_test::other"), first);
  drop_module_logger(name);
}

TEST(ModuleLogger, FollowsReplacementsAndDropsOnEveryThread) {
  const std::string name = "base::logging_test::replaced";
  const auto original = module_logger(name);
  // Another thread that keeps asking, as an event loop does, and so remembers the logger.
  std::shared_ptr<spdlog::logger> seen_before;
  std::shared_ptr<spdlog::logger> seen_after;
  std::mutex step;
  std::condition_variable changed;
  int phase = 0;
  std::thread asker([&] {
    seen_before = module_logger(name);
    std::unique_lock lock(step);
    phase = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return phase == 2; });
    seen_after = module_logger(name);
  });
  {
    std::unique_lock lock(step);
    changed.wait(lock, [&] { return phase == 1; });
  }
  const auto replacement = std::make_shared<spdlog::logger>(name);
  replace_module_logger(replacement);
  {
    const std::lock_guard lock(step);
    phase = 2;
  }
  changed.notify_all();
  asker.join();

  EXPECT_EQ(seen_before, original);
  EXPECT_EQ(seen_after, replacement);
  EXPECT_EQ(module_logger(name), replacement);

  drop_module_logger(name);
  EXPECT_EQ(spdlog::get(name), nullptr);
  const auto fresh = module_logger(name);
  EXPECT_NE(fresh, replacement);
  EXPECT_NE(fresh, original);
  EXPECT_EQ(spdlog::get(name), fresh);
  drop_module_logger(name);
}

}  // namespace
}  // namespace halvex::base
