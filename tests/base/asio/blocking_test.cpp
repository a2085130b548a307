// The blocking-work pool: work that never returns holds its own thread and nothing else, work
// that finds no thread in time fails without running, and a runtime that goes while its task
// waits on stuck work ends without it and is never resumed.

#include "base/asio/blocking.hpp"

#include "base/asio/event_loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace halvex::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// True once `count` has reached `wanted`, false when it has not within `limit`.
bool reaches(const std::atomic<int>& count, int wanted, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (count.load() < wanted) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Work that never returns until the gate opens (when the test ends, at the latest).
class StuckWork {
 public:
  StuckWork() : wait_(gate_.get_future().share()) {}
  ~StuckWork() { open(); }

  void open() {
    if (!opened_.exchange(true)) gate_.set_value();
  }

  // One more piece of it, started on `executor`: `started` counts it once a pool thread runs it,
  // `resumed` once its caller has come back.
  void spawn(const asio::any_io_executor& executor) {
    asio::co_spawn(
        executor,
        [this]() -> asio::awaitable<void> {
          co_await run_blocking([this] {
            ++started;
            wait_.wait();
          });
          ++resumed;
        },
        asio::detached);
  }

  std::atomic<int> started{0};
  std::atomic<int> resumed{0};

 private:
  std::promise<void> gate_;
  std::shared_future<void> wait_;
  std::atomic<bool> opened_{false};
};

TEST(BlockingPool, WorkThatNeverReturnsHoldsOnlyItsOwnThread) {
  const auto stuck = std::make_unique<StuckWork>();
  EventLoops loops(1);
  // More stuck work than the pool kept threads for when nothing was stuck.
  for (int i = 0; i < 3; ++i) stuck->spawn(loops.at(0).get_executor());
  ASSERT_TRUE(reaches(stuck->started, 3, 30s)) << stuck->started << " of the stuck tasks started";

  std::promise<std::string> answer;
  auto answered = answer.get_future();
  asio::co_spawn(
      loops.at(0),
      [&answer]() -> asio::awaitable<void> {
        answer.set_value(co_await on_blocking_pool([] { return std::string("moving"); }));
      },
      asio::detached);
  ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answered.get(), "moving");

  stuck->open();
  EXPECT_TRUE(reaches(stuck->resumed, 3, 30s));
}

// With every thread stuck, more work does not wait for ever: it fails without running, and work
// runs again once a thread is free.
TEST(BlockingPool, WorkThatFindsNoThreadWithinItsLimitFailsWithoutRunning) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> started{0};
  BlockingPool pool({.kept_threads = 1, .max_threads = 1, .start_limit = 50ms});
  asio::io_context io;
  std::promise<std::string> refused;
  std::promise<int> later;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await pool.run([&] {
          ++started;
          opened.wait();
        });
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        bool ran = false;
        try {
          co_await pool.run([&] { ran = true; });
          refused.set_value(ran ? "ran" : "resumed without running");
        } catch (const BlockingPoolBusy& busy) {
          refused.set_value(ran ? "ran" : busy.what());
        }
        gate.set_value();
        int value = 0;
        co_await pool.run([&] { value = 7; });
        later.set_value(value);
      },
      asio::detached);
  io.run();
  // The loop is done with: nothing of the pool reaches into it any more.
  pool.abandon_callers_on(io);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.get_future().get(),
            "No thread of the blocking-work pool came free within 50ms");
  EXPECT_EQ(later.get_future().get(), 7);
}

TEST(BlockingPool, ResultsAndExceptionsReachTheCaller) {
  EventLoops loops(1);
  std::promise<int> value;
  std::promise<std::string> thrown;
  asio::co_spawn(
      loops.at(0),
      [&]() -> asio::awaitable<void> {
        value.set_value(co_await on_blocking_pool([] { return 42; }));
        try {
          co_await run_blocking([] { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& error) {
          thrown.set_value(error.what());
        }
      },
      asio::detached);
  auto got_value = value.get_future();
  auto got_thrown = thrown.get_future();
  ASSERT_EQ(got_thrown.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got_value.get(), 42);
  EXPECT_EQ(got_thrown.get(), "disk gone");
}

// The runtime stops while its task still waits on work that is stuck: it ends at once, and the
// work, when it returns at last, finds no caller to go back to (the caller's loop is gone).
TEST(BlockingPool, ARuntimeEndsWhileItsTaskWaitsOnStuckWork) {
  // Never destroyed: the abandoned work may still use it, whenever it returns.
  auto* const stuck = new StuckWork();
  auto loops = std::make_unique<EventLoops>(1);
  stuck->spawn(loops->at(0).get_executor());
  ASSERT_TRUE(reaches(stuck->started, 1, 30s));

  auto ending = std::async(std::launch::async, [&loops] { loops.reset(); });
  ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);

  stuck->open();
  // The pool thread hands the work's end over at once; a little while is ample for it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stuck->resumed.load(), 0);
}

}  // namespace
}  // namespace halvex::base
