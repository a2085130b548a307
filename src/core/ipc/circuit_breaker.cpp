/*
 * Stops calls to a failing target for a rest period and then tests whether it has recovered. A
 * caller asks admit before a call and reports the outcome through on_success or on_failure, which
 * move the state between closed, open and half-open. The state and both counters change only under
 * the mutex, and log lines are written after it is released. The clock is read with the mutex
 * held, so a supplied clock must not call back into the breaker.
 */
#include "core/ipc/circuit_breaker.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace halvex::core::ipc {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kCoreIpcCircuitBreaker);
}

std::chrono::nanoseconds elapsed_since(MonotonicClock::time_point since,
                                       MonotonicClock::time_point now) {
  // A clock that reads earlier than `since` counts as no time at all.
  return now > since ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - since)
                     : std::chrono::nanoseconds::zero();
}

}  // namespace

std::string RetryError::message() const { return "Circuit breaker open: " + text_; }

base::DebugForm RetryError::debug_form() const {
  return base::DebugForm::tuple("CircuitBreakerOpen", text_);
}

CircuitBreaker::CircuitBreaker() : CircuitBreaker([] { return MonotonicClock::now(); }) {}

CircuitBreaker::CircuitBreaker(Clock clock) : clock_(std::move(clock)) {}

// Only a query: it leaves the state alone, and the answer may be outdated once the lock is gone.
// The move to half-open belongs to admit.
bool CircuitBreaker::should_attempt_reset() const {
  std::lock_guard lock(mutex_);
  return state_.kind == CircuitState::Kind::Open &&
         elapsed_since(state_.since, clock_()) >= kResetTimeout;
}

// An empty result means the call may go ahead. Closed and half-open both admit, so several calls
// can test the target at once.
std::optional<RetryError> CircuitBreaker::admit() {
  bool half_opened = false;
  std::optional<RetryError> refusal;
  {
    std::lock_guard lock(mutex_);
    if (state_.kind == CircuitState::Kind::Open) {
      const auto elapsed = elapsed_since(state_.since, clock_());
      if (elapsed >= kResetTimeout) {
        // The timeout check and the move to half-open happen under one lock, so a breaker that
        // another call has just re-opened is never half-opened before its new rest is over.
        state_ = CircuitState{CircuitState::Kind::HalfOpen};
        half_opened = true;
      } else {
        refusal = RetryError::circuit_breaker_open(fmt::format(
            "Circuit open for {} ({} failures, timeout: {})", base::debug_duration(elapsed),
            state_.failures, base::debug_duration(kResetTimeout)));
      }
    }
  }
  if (half_opened) logger()->debug("Circuit breaker half-open (testing recovery)");
  return refusal;
}

void CircuitBreaker::on_success() {
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    switch (state_.kind) {
      case CircuitState::Kind::Closed:
        // Failures count only when consecutive: one success while closed starts the count again.
        failure_count_ = 0;
        break;
      case CircuitState::Kind::HalfOpen:
        // Successes add up across calls until the threshold. Both ways out of half-open zero the
        // counter, so each test phase starts afresh.
        if (++success_count_ >= kSuccessThreshold) {
          state_ = CircuitState{CircuitState::Kind::Closed};
          failure_count_ = 0;
          success_count_ = 0;
          closed = true;
        }
        break;
      case CircuitState::Kind::Open:
        // A call that started before the breaker opened and succeeded afterwards: the target
        // answers again.
        state_ = CircuitState{CircuitState::Kind::Closed};
        failure_count_ = 0;
        break;
    }
  }
  if (closed) logger()->debug("Circuit breaker closed (service recovered)");
}

void CircuitBreaker::on_failure() {
  enum class Event { kNone, kOpened, kReopened } event = Event::kNone;
  std::uint64_t failures = 0;
  {
    std::lock_guard lock(mutex_);
    switch (state_.kind) {
      case CircuitState::Kind::Closed:
        failures = ++failure_count_;
        // The count is kept while open and cleared on closing. The stored copy feeds the refusal
        // text in admit.
        if (failures >= kFailureThreshold) {
          state_ = CircuitState{CircuitState::Kind::Open, failures, clock_()};
          event = Event::kOpened;
        }
        break;
      case CircuitState::Kind::HalfOpen:
        // A single failure while half-open is enough to re-open, and the rest period starts anew
        // from this moment. The threshold stands in as the failure count, since none is kept
        // during the test.
        state_ = CircuitState{CircuitState::Kind::Open, kFailureThreshold, clock_()};
        success_count_ = 0;
        event = Event::kReopened;
        break;
      case CircuitState::Kind::Open:
        // Already resting; a late failure must not restart the rest period.
        break;
    }
  }
  if (event == Event::kOpened) {
    logger()->warn("Circuit breaker opened ({} failures)", failures);
  } else if (event == Event::kReopened) {
    logger()->warn("Circuit breaker re-opened (half-open test failed)");
  }
}

// Returns a copy taken under the lock, so kind, failures and since belong together.
CircuitState CircuitBreaker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace halvex::core::ipc
