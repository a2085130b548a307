#include "core/serving/background_tasks.hpp"

#include "base/asio/event_loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>

namespace halvex::core::serving {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> note_loop(std::mutex& mutex, std::set<std::size_t>& seen) {
  const std::lock_guard lock(mutex);
  if (base::on_loop_thread()) seen.insert(base::current_loop_index());
  co_return;
}

// A task made for each loop runs on that loop's own thread, and the group waits for them all.
TEST(BackgroundTasks, ATaskForEachLoopRunsOnEveryLoopOfTheRuntime) {
  base::EventLoops loops(3);
  ASSERT_EQ(base::installed_event_loops(), &loops);
  BackgroundTasks tasks(loops.at(0).get_executor());
  std::mutex mutex;
  std::set<std::size_t> seen;
  tasks.spawn_on_each_loop("Loop task", [&] { return note_loop(mutex, seen); });
  auto waiting =
      asio::co_spawn(loops.at(0), tasks.wait_all(std::chrono::seconds(10)), asio::use_future);
  EXPECT_TRUE(waiting.get());
  const std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace halvex::core::serving
