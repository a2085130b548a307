// with_deadline: the operation's result when it finishes first, none when the deadline passes
// first (the operation is then cancelled), and no deadline for a limit the clock cannot hold.

#include "base/asio/deadline.hpp"

#include "support/io_run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace halvex::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Finishes at once with `value`.
asio::awaitable<int> answer(int value) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

// Never finishes on its own: waits for a day unless it is cancelled. Records how it ended.
asio::awaitable<int> stall(bool& cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  cancelled = ec == asio::error::operation_aborted;
  co_return 0;
}

// Never finishes on its own, and throws when it is cancelled, as an await without error handling
// does.
asio::awaitable<int> stall_throwing() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 0;
}

asio::awaitable<void> finish() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(WithDeadline, AnswersTheResultOrNoneAndCancelsTheLoser) {
  asio::io_context io;
  EXPECT_EQ(test_support::run(io, with_deadline(answer(7), 1h)), std::optional<int>(7));

  bool cancelled = false;
  EXPECT_EQ(test_support::run(io, with_deadline(stall(cancelled), 1ms)), std::nullopt);
  io.restart();
  io.run();
  EXPECT_TRUE(cancelled);

  const auto deadline = std::chrono::steady_clock::now() - 1s;
  bool cancelled_at_once = false;
  EXPECT_EQ(test_support::run(io, with_deadline(stall(cancelled_at_once), deadline)), std::nullopt);
}

TEST(WithDeadline, AnOperationThatThrowsWhenCutOffAnswersNone) {
  asio::io_context io;
  EXPECT_EQ(test_support::run(io, with_deadline(stall_throwing(), 1ms)), std::nullopt);
  // Nested deadlines: the outer one cuts off the inner one's operation.
  EXPECT_EQ(test_support::run(io, with_deadline(with_deadline(stall_throwing(), 1h), 1ms)),
            std::nullopt);
}

TEST(WithDeadline, AnOperationWithoutAResultAnswersWhetherItFinished) {
  asio::io_context io;
  EXPECT_TRUE(test_support::run(io, with_deadline(finish(), 1h)));
  EXPECT_TRUE(test_support::run(io, with_deadline(finish(), std::chrono::hours::max())));
}

TEST(WithDeadline, NegativeAndUnrepresentableLimitsSetNoDeadline) {
  asio::io_context io;
  for (const auto limit : {-1ns, std::chrono::nanoseconds::max()}) {
    EXPECT_EQ(test_support::run(io, with_deadline(answer(3), limit)), std::optional<int>(3));
  }
}

}  // namespace
}  // namespace halvex::base
