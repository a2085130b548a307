#pragma once

// A circuit breaker in front of one call target: after a run of failures it opens and refuses
// calls at once, without touching the target; after a rest period trial calls are let through,
// and enough successful trials close it again. One breaker is shared (by reference counting)
// among all concurrent calls to its target.

#include "base/debug_form.hpp"
#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace halvex::core::ipc {

using MonotonicClock = std::chrono::steady_clock;

struct CircuitState {
  enum class Kind {
    Closed,    // calls pass
    Open,      // calls are refused until the reset timeout has passed since `since`
    HalfOpen,  // trial calls pass; their outcome decides
  };

  Kind kind = Kind::Closed;
  std::uint64_t failures = 0;          // Open only: the failures recorded when it opened
  MonotonicClock::time_point since{};  // Open only: when it opened
};

// The error of a call the breaker refused.
class RetryError {
 public:
  enum class Kind { CircuitBreakerOpen };

  RetryError() = default;
  static RetryError circuit_breaker_open(std::string text) {
    return RetryError(Kind::CircuitBreakerOpen, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "Circuit breaker open: <text>"
  std::string message() const;
  // CircuitBreakerOpen("<text>")
  base::DebugForm debug_form() const;

 private:
  RetryError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::CircuitBreakerOpen;
  std::string text_;
};

class CircuitBreaker {
 public:
  static constexpr std::uint64_t kFailureThreshold = 5;
  static constexpr std::uint64_t kSuccessThreshold = 2;
  static constexpr std::chrono::nanoseconds kResetTimeout = std::chrono::seconds(30);

  // Where the breaker reads the monotonic time; tests drive it by hand.
  using Clock = std::function<MonotonicClock::time_point()>;

  CircuitBreaker();
  explicit CircuitBreaker(Clock clock);

  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // True when the breaker is open and at least the reset timeout has passed since it opened.
  bool should_attempt_reset() const;
  // Records a successful call.
  void on_success();
  // Records a failed call.
  void on_failure();

  CircuitState state() const;

  // Runs `operation` (a callable returning boost::asio::awaitable<boost::system::result<T, E>>)
  // under the breaker and returns its result unchanged after recording its outcome, or refuses
  // it without running it. A refusal is a RetryError, or an ErrorChain carrying its message when
  // that is the operation's error type. The breaker must outlive the returned awaitable.
  template <class Operation>
  std::invoke_result_t<Operation&> call(Operation operation);

 private:
  // Moves an open breaker whose rest is over to half-open, then refuses the call while it is
  // still open.
  std::optional<RetryError> admit();

  template <class Error>
  static Error refusal_as(RetryError refusal) {
    if constexpr (std::is_constructible_v<Error, RetryError>) {
      return Error(std::move(refusal));
    } else {
      static_assert(std::is_same_v<Error, base::ErrorChain>,
                    "the guarded operation's error type must be constructible from RetryError");
      return base::ErrorChain::because(refusal.message());
    }
  }

  Clock clock_;
  // One lock for the state and both counts: every transition touches them together, and nothing
  // is awaited while it is held.
  mutable std::mutex mutex_;
  CircuitState state_;
  std::uint64_t failure_count_ = 0;  // failures since the last success while closed
  std::uint64_t success_count_ = 0;  // successes while half-open
};

template <class Operation>
std::invoke_result_t<Operation&> CircuitBreaker::call(Operation operation) {
  using Outcome = typename std::invoke_result_t<Operation&>::value_type;
  using Error = typename Outcome::error_type;
  if (auto refusal = admit()) {
    co_return Outcome(boost::system::in_place_error, refusal_as<Error>(std::move(*refusal)));
  }
  Outcome outcome = co_await operation();
  if (outcome.has_value()) {
    on_success();
  } else {
    on_failure();
  }
  co_return std::move(outcome);
}

}  // namespace halvex::core::ipc
