// Turns of a loop: a task that yields lets what waits on its loop run before it goes on, and the
// count of entries says when the next turn is due.

#include "base/asio/loop_turns.hpp"

#include "support/io_run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <vector>

namespace halvex::base {
namespace {

namespace asio = boost::asio;

TEST(LoopTurns, AYieldLetsWhatWaitsOnTheLoopRunFirst) {
  asio::io_context io;
  std::vector<std::string> order;
  auto task = [&]() -> asio::awaitable<void> {
    asio::post(io, [&] { order.emplace_back("waiting"); });
    order.emplace_back("before");
    co_await yield_to_loop();
    order.emplace_back("after");
  };
  test_support::run(io, task());
  EXPECT_EQ(order, (std::vector<std::string>{"before", "waiting", "after"}));
}

TEST(LoopTurns, ATurnIsDueOnceEveryPerTurnEntries) {
  LoopTurns turns(3);
  std::vector<bool> due;
  for (int i = 0; i < 7; ++i) due.push_back(turns.due());
  EXPECT_EQ(due, (std::vector<bool>{false, false, true, false, false, true, false}));
}

}  // namespace
}  // namespace halvex::base
