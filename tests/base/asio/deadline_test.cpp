// with_deadline: the operation's result when it finishes first, none when the deadline passes
// first (the operation is then cancelled), and no deadline for a limit the clock cannot hold; the
// same on a loop of the runtime, where the deadlines of a loop share one timer.

#include "base/asio/deadline.hpp"

#include "base/asio/event_loops.hpp"

#include "support/io_run.hpp"
#include "support/run_on.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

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

// Finishes on its own with `value` after `pause`.
asio::awaitable<int> answer_after(std::chrono::milliseconds pause, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

// Runs `task` on the first loop of `loops` and answers its result; fails the test instead of
// waiting for good when the task never finishes.
template <class T>
std::optional<T> on_loop(EventLoops& loops, asio::awaitable<T> task) {
  auto result = test_support::run_on(loops.at(0).get_executor(), std::move(task), 60s);
  if (!result) ADD_FAILURE() << "the task on the loop did not finish";
  return result;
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

// What a nested deadline answered: the value, or which of the two deadlines cut it off.
constexpr int kInnerCutOff = -1;
constexpr int kOuterCutOff = -2;
int nested_outcome(const std::optional<std::optional<int>>& outcome) {
  if (!outcome) return kOuterCutOff;
  return outcome->value_or(kInnerCutOff);
}

// On a loop, deadlines of every length come and go in every order: each cuts off only its own
// operation, at its own time, whatever deadlines came before it, ended or not.
TEST(WithDeadlineOnALoop, EachDeadlineCutsOffItsOwnOperationWhateverCameBefore) {
  EventLoops loops(2);
  auto mixed = []() -> asio::awaitable<std::vector<int>> {
    std::vector<int> outcomes;
    bool cancelled = false;
    // One that finishes in time first, leaving its deadline behind; one after it that runs
    // past a deadline later than the one left behind.
    outcomes.push_back((co_await with_deadline(answer(1), 50ms)).value_or(kInnerCutOff));
    outcomes.push_back((co_await with_deadline(stall(cancelled), 200ms)).value_or(kInnerCutOff));
    // Again after a quiet spell, once the loop has no deadline waiting at all.
    outcomes.push_back((co_await with_deadline(stall(cancelled), 1ms)).value_or(kInnerCutOff));
    // A deadline earlier than one already waiting: a 1 ms one inside an hour's.
    outcomes.push_back(
        nested_outcome(co_await with_deadline(with_deadline(stall_throwing(), 1ms), 1h)));
    outcomes.push_back(
        nested_outcome(co_await with_deadline(with_deadline(answer_after(20ms, 2), 1h), 1h)));
    // The outer, earlier deadline cuts off the inner one's operation.
    outcomes.push_back(
        nested_outcome(co_await with_deadline(with_deadline(answer_after(1h, 3), 1h), 1ms)));
    co_return outcomes;
  };
  EXPECT_EQ(on_loop(loops, mixed()),
            (std::vector<int>{1, kInnerCutOff, kInnerCutOff, kInnerCutOff, 2, kOuterCutOff}));
}

// Many deadlines waiting on one loop at once, the later ones started first: the short ones are
// cut off and the long ones answer.
TEST(WithDeadlineOnALoop, ManyDeadlinesAtOnceEachEndAsTheirOwn) {
  EventLoops loops(1);
  auto many = []() -> asio::awaitable<std::vector<bool>> {
    using namespace asio::experimental::awaitable_operators;
    bool first = false;
    bool second = false;
    auto long_one = with_deadline(answer_after(30ms, 1), 1h);
    auto short_one = with_deadline(stall(first), 2ms);
    auto shorter_one = with_deadline(stall(second), 1ms);
    auto [a, b, c] =
        co_await (std::move(long_one) && std::move(short_one) && std::move(shorter_one));
    co_return std::vector<bool>{a.has_value(), b.has_value(), c.has_value(), first, second};
  };
  EXPECT_EQ(on_loop(loops, many()), (std::vector<bool>{true, false, false, true, true}));
}

// A frame deadline whose cut-off counts how often it was called, for the target it was given.
void count_cut(void* count) noexcept { ++*static_cast<int*>(count); }

// Waits until `at`, which no cut-off ends.
asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What the frame deadlines of one run did: how often each cut-off ran, and what passed() said.
struct FrameOutcomes {
  int cut_while_waiting = 0;
  int cut_after_clearing = 0;
  int cut_when_named_late = 0;
  bool passed_in_time = true;
  bool gone_early_did_nothing = true;
  bool operator==(const FrameOutcomes&) const = default;
};

// Frame deadlines of every use: one passes while its cut-off is named, one whose cut-off was
// cleared before it passed, one whose cut-off is named only once it has passed, one that never
// passes while it lives, and one that goes before its time while a later one waits.
asio::awaitable<FrameOutcomes> frame_deadlines() {
  using Clock = std::chrono::steady_clock;
  const auto executor = co_await asio::this_coro::executor;
  FrameOutcomes outcomes;
  {
    FrameDeadline deadline(executor, Clock::now() + 5ms);
    deadline.cut_off_by(&count_cut, &outcomes.cut_while_waiting);
    co_await wait_until(deadline.at() + 20ms);
    EXPECT_TRUE(deadline.passed());
  }
  {
    FrameDeadline deadline(executor, Clock::now() + 5ms);
    deadline.cut_off_by(&count_cut, &outcomes.cut_after_clearing);
    deadline.clear_cut_off();
    co_await wait_until(deadline.at() + 20ms);
    EXPECT_TRUE(deadline.passed());
  }
  {
    FrameDeadline deadline(executor, Clock::now() + 1ms);
    co_await wait_until(deadline.at() + 20ms);
    deadline.cut_off_by(&count_cut, &outcomes.cut_when_named_late);
  }
  {
    const FrameDeadline deadline(executor, Clock::now() + 1h);
    co_await wait_until(Clock::now() + 1ms);
    outcomes.passed_in_time = deadline.passed();
  }
  {
    int cut = 0;
    auto early = std::make_unique<FrameDeadline>(executor, Clock::now() + 2ms);
    early->cut_off_by(&count_cut, &cut);
    early.reset();
    const FrameDeadline later(executor, Clock::now() + 30ms);
    co_await wait_until(later.at() + 20ms);
    outcomes.gone_early_did_nothing = cut == 0 && later.passed();
  }
  co_return outcomes;
}

// The same on a loop of the runtime, where the loop's watchdog keeps them, and off it, where each
// has its own timer.
TEST(FrameDeadline, CutsOffWhatIsNamedWhenItPassesAndNothingElse) {
  const FrameOutcomes expected{1, 0, 1, false, true};
  asio::io_context io;
  EXPECT_EQ(test_support::run(io, frame_deadlines()), expected);
  EventLoops loops(1);
  EXPECT_EQ(on_loop(loops, frame_deadlines()), std::optional<FrameOutcomes>(expected));
}

}  // namespace
}  // namespace halvex::base
