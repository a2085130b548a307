/*
 * Drives a CircuitBreaker through its closed, open and half-open states on a hand-set clock and
 * checks its state, refusal texts and log lines. The fixture gives the breaker a lambda that reads
 * now_, so a test moves time by assigning that field instead of sleeping. call() passes a small
 * coroutine through the breaker and run() drives it to its result, while runs_ shows whether the
 * operation itself started.
 */
#include "core/ipc/circuit_breaker.hpp"

#include "base/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::core::ipc {
namespace {

using namespace std::chrono_literals;
using Kind = CircuitState::Kind;
using base::ErrorChain;
using Outcome = boost::system::result<int, ErrorChain>;

// Runs one coroutine to completion on a private io_context.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    out.emplace(std::move(value));
  });
  // Returns once the coroutine has finished. An exception rethrown in the handler leaves through
  // this call, so the dereference below is reached only with a value.
  io.run();
  return std::move(*out);
}

class CircuitBreakerTest : public ::testing::Test {
 protected:
  CircuitBreakerTest() {
    // The breaker logs through the logger of its module; capture what it says.
    auto logger = std::make_shared<spdlog::logger>("core::ipc::circuit_breaker", sink_);
    // The half-open and closed messages are logged at debug, which spdlog's default level of info
    // would drop.
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("[%l] %v");
    base::replace_module_logger(logger);
  }
  ~CircuitBreakerTest() override { base::drop_module_logger("core::ipc::circuit_breaker"); }

  // One guarded call that succeeds or fails; counts the calls that actually ran.
  Outcome call(bool succeed) {
    // The lambda's captures live in the closure, not in the coroutine frame. Running it within
    // this same expression keeps the temporary closure alive until the coroutine is done.
    return run(breaker_.call([this, succeed]() -> boost::asio::awaitable<Outcome> {
      ++runs_;
      if (succeed) co_return 7;
      co_return ErrorChain::because("target failed");
    }));
  }
  // A refused call is false too, so once the breaker is open this loop still passes without
  // running the operation.
  void fail_times(int count) {
    for (int i = 0; i < count; ++i) ASSERT_FALSE(call(false));
  }
  std::vector<std::string> logged() const { return sink_->last_formatted(); }

  MonotonicClock::time_point now_ = MonotonicClock::time_point(1000h);
  // Declared after now_, so the clock is already set should the breaker read it while being
  // constructed.
  CircuitBreaker breaker_{[this] { return now_; }};
  int runs_ = 0;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

// The captured log lines, "[level] message", without their line ends.
std::vector<std::string> messages(std::vector<std::string> lines) {
  for (auto& line : lines) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  return lines;
}

TEST_F(CircuitBreakerTest, OpensOnTheFifthConsecutiveFailure) {
  fail_times(4);
  EXPECT_EQ(breaker_.state().kind, Kind::Closed);
  EXPECT_TRUE(logged().empty());

  fail_times(1);
  const auto state = breaker_.state();
  EXPECT_EQ(state.kind, Kind::Open);
  EXPECT_EQ(state.failures, 5u);
  EXPECT_EQ(state.since, now_);
  EXPECT_EQ(messages(logged()),
            std::vector<std::string>{"[warning] Circuit breaker opened (5 failures)"});
}

TEST_F(CircuitBreakerTest, ASuccessResetsTheRunOfFailures) {
  // Eight failures in all, but the success between them splits the run into 4 and 4, and neither
  // reaches five.
  fail_times(4);
  ASSERT_TRUE(call(true));
  fail_times(4);
  EXPECT_EQ(breaker_.state().kind, Kind::Closed);
}

TEST_F(CircuitBreakerTest, RefusesCallsWhileResting) {
  fail_times(5);
  const auto opened = now_;
  const struct {
    std::chrono::nanoseconds since_open;
    const char* text;
  } cases[] = {
      {10s, "Circuit open for 10s (5 failures, timeout: 30s)"},
      {4500ms, "Circuit open for 4.5s (5 failures, timeout: 30s)"},
      {250ms, "Circuit open for 250ms (5 failures, timeout: 30s)"},
      {1s + 1ns, "Circuit open for 1.000000001s (5 failures, timeout: 30s)"},
      {30s - 1ns, "Circuit open for 29.999999999s (5 failures, timeout: 30s)"},
      // A clock that reads earlier than the opening counts as no time at all.
      {-5s, "Circuit open for 0ns (5 failures, timeout: 30s)"},
  };
  for (const auto& c : cases) {
    // Set from the opening rather than from the previous case, so the cases are independent of
    // their order. Each must stay below 30s, where a trial would be let through.
    now_ = opened + c.since_open;
    const int runs_before = runs_;
    const auto refused = call(true);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().message(), std::string("Circuit breaker open: ") + c.text);
    EXPECT_EQ(runs_, runs_before) << "a refused call must not run";
    EXPECT_EQ(breaker_.state().kind, Kind::Open);
    EXPECT_EQ(breaker_.state().since, opened) << "a refusal records nothing";
  }
}

TEST_F(CircuitBreakerTest, RefusalIsARetryErrorForOperationsThatUseIt) {
  fail_times(5);
  now_ += 10s;
  const auto refused = run(breaker_.call(
      []() -> boost::asio::awaitable<boost::system::result<int, RetryError>> { co_return 1; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RetryError::Kind::CircuitBreakerOpen);
  EXPECT_EQ(refused.error().text(), "Circuit open for 10s (5 failures, timeout: 30s)");
  EXPECT_EQ(refused.error().debug_form().text(),
            "CircuitBreakerOpen(\"Circuit open for 10s (5 failures, timeout: 30s)\")");
}

TEST_F(CircuitBreakerTest, PassesTheOperationsOwnResultThrough) {
  const auto ok = call(true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  const auto failed = call(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "target failed");
}

TEST_F(CircuitBreakerTest, TwoSuccessfulTrialsAfterTheRestCloseIt) {
  fail_times(5);
  now_ += 30s;
  EXPECT_TRUE(breaker_.should_attempt_reset());

  ASSERT_TRUE(call(true));
  EXPECT_EQ(breaker_.state().kind, Kind::HalfOpen);
  ASSERT_TRUE(call(true));
  EXPECT_EQ(breaker_.state().kind, Kind::Closed);
  // Five failures plus two trials: the breaker ran every one of these calls.
  EXPECT_EQ(runs_, 7);
  EXPECT_EQ(messages(logged()),
            (std::vector<std::string>{"[warning] Circuit breaker opened (5 failures)",
                                      "[debug] Circuit breaker half-open (testing recovery)",
                                      "[debug] Circuit breaker closed (service recovered)"}));

  // Closed again with a fresh count: four failures do not open it.
  fail_times(4);
  EXPECT_EQ(breaker_.state().kind, Kind::Closed);
}

TEST_F(CircuitBreakerTest, AFailedTrialReopensAndRestartsTheRest) {
  fail_times(5);
  now_ += 45s;
  ASSERT_FALSE(call(false));
  const auto state = breaker_.state();
  EXPECT_EQ(state.kind, Kind::Open);
  EXPECT_EQ(state.failures, 5u);
  // The rest now counts from the failed trial, 45s after the first opening. Hence 29s later a call
  // is still refused, though 74s have passed since that opening, and 1s more completes the 30s.
  EXPECT_EQ(state.since, now_);
  EXPECT_EQ(messages(logged()).back(),
            "[warning] Circuit breaker re-opened (half-open test failed)");

  now_ += 29s;
  EXPECT_FALSE(breaker_.should_attempt_reset());
  EXPECT_FALSE(call(true));
  now_ += 1s;
  EXPECT_TRUE(breaker_.should_attempt_reset());
}

TEST_F(CircuitBreakerTest, AFailureWhileOpenDoesNotRestartTheRest) {
  fail_times(5);
  const auto opened = now_;
  now_ += 20s;
  // Reported directly, because call() would be refused here before the operation could fail. The
  // rest still ends 20s + 10s after the original opening.
  breaker_.on_failure();
  EXPECT_EQ(breaker_.state().since, opened);
  EXPECT_EQ(breaker_.state().failures, 5u);
  now_ += 10s;
  EXPECT_TRUE(breaker_.should_attempt_reset());
}

TEST_F(CircuitBreakerTest, ALateSuccessWhileOpenClosesIt) {
  fail_times(5);
  // Closes at once, with no rest and no second success needed.
  breaker_.on_success();
  EXPECT_EQ(breaker_.state().kind, Kind::Closed);
  // Shows that the count was cleared as well: had it stayed at 5, further failures would open the
  // breaker again.
  fail_times(4);
  EXPECT_EQ(breaker_.state().kind, Kind::Closed);
}

}  // namespace
}  // namespace halvex::core::ipc
