// The lock that changes awaiting meanwhile take in turn: turns come in the order they were asked
// for and never overlap, on one loop or on many, a released or moved turn is given on once, and
// a waiter resumes on its own loop, whichever thread let the turn go.

#include "base/asio/async_mutex.hpp"

#include "base/asio/blocking.hpp"
#include "base/asio/event_loops.hpp"
#include "support/io_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lets what waits on the caller's loop run first.
asio::awaitable<void> pass_a_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, TurnsComeInTheOrderAskedAndNeverOverlap) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  int inside = 0;
  int most_inside = 0;
  const auto change = [&](std::string name) -> asio::awaitable<void> {
    const AsyncMutex::Held held = co_await mutex.lock();
    most_inside = std::max(most_inside, ++inside);
    order.push_back(name + " in");
    co_await pass_a_turn();
    order.push_back(name + " out");
    --inside;
  };
  const auto first = [&]() -> asio::awaitable<void> {
    const AsyncMutex::Held held = co_await mutex.lock();
    ++inside;
    // Asked while the turn is held, in this order; each is queued before the turn comes back.
    for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, change(name), asio::detached);
    for (int i = 0; i < 5; ++i) co_await pass_a_turn();
    order.emplace_back("first out");
    --inside;
  };
  test_support::run_to_end(io, first());
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first out", "a in", "a out", "b in", "b out", "c in",
                                             "c out"}));
  EXPECT_EQ(most_inside, 1);
}

// Coroutines on four loops and on the blocking pool: every one gets its turn, one at a time.
TEST(AsyncMutex, ChangesOnManyLoopsTakeTurnsAndNoneIsLost) {
  constexpr int kChanges = 400;
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> done{0};
  std::promise<void> all_done;
  {
    EventLoops loops(4);
    for (int i = 0; i < kChanges; ++i) {
      asio::co_spawn(
          loops.next(),
          [&, i]() -> asio::awaitable<void> {
            const AsyncMutex::Held held = co_await mutex.lock();
            const int now = ++inside;
            int most = most_inside.load();
            while (now > most && !most_inside.compare_exchange_weak(most, now)) {
            }
            if (i % 2 == 0) {
              co_await run_blocking([] {});
            } else {
              co_await pass_a_turn();
            }
            --inside;
            if (++done == kChanges) all_done.set_value();
          },
          asio::detached);
    }
    ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready)
        << done.load() << " of " << kChanges << " changes had their turn";
  }
  EXPECT_EQ(most_inside.load(), 1);
}

// A turn released early, or moved, is given on once: the next lock gets it, and the moved-from
// turn gives nothing on when it goes.
TEST(AsyncMutex, AReleasedOrMovedTurnIsGivenOnOnce) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  const auto task = [&]() -> asio::awaitable<void> {
    AsyncMutex::Held first = co_await mutex.lock();
    EXPECT_TRUE(first.holds());
    first.release();
    EXPECT_FALSE(first.holds());
    first.release();
    AsyncMutex::Held second = co_await mutex.lock();
    {
      AsyncMutex::Held moved = std::move(second);
      EXPECT_FALSE(second.holds());
      EXPECT_TRUE(moved.holds());
      // A waiter queued now gets the turn once `moved` goes, not when `second` does.
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            const AsyncMutex::Held held = co_await mutex.lock();
            order.emplace_back("waiter in");
          },
          asio::detached);
      co_await pass_a_turn();
      order.emplace_back("moved out");
    }
    co_await pass_a_turn();
    order.emplace_back("after");
    const AsyncMutex::Held third = co_await mutex.lock();
    order.emplace_back("third in");
  };
  test_support::run(io, task());
  EXPECT_EQ(order, (std::vector<std::string>{"moved out", "waiter in", "after", "third in"}));
}

// A waiter on a loop of its own resumes there, not on the thread that lets the turn go.
TEST(AsyncMutex, AWaiterResumesOnItsOwnLoop) {
  AsyncMutex mutex;
  std::promise<void> asking;
  std::promise<void> let_go;
  std::optional<std::thread::id> resumed_on;

  asio::io_context holder_loop;
  std::optional<AsyncMutex::Held> held;
  asio::co_spawn(
      holder_loop, [&]() -> asio::awaitable<void> { held.emplace(co_await mutex.lock()); },
      asio::detached);
  holder_loop.run();
  ASSERT_TRUE(held && held->holds());
  std::thread holder([&] {
    asking.get_future().wait();
    let_go.get_future().wait();
    held.reset();
  });

  asio::io_context waiter_loop;
  asio::co_spawn(
      waiter_loop,
      [&]() -> asio::awaitable<void> {
        asking.set_value();
        auto turn = mutex.lock();  // g++12 temps
        // The holder lets go only after this waiter has asked, queued or not.
        asio::post(waiter_loop, [&] { let_go.set_value(); });
        const AsyncMutex::Held mine = co_await std::move(turn);
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  waiter_loop.run();
  holder.join();
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace halvex::base
