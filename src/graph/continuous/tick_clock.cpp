/*
 * Turns elapsed time into whole ticks and checks the configuration values this rests on. Time is
 * held as whole seconds plus nanoseconds, so adding and subtracting periods gathers no rounding
 * error. Each call to tick() adds the time since the last one to an accumulator, cuts it to a
 * ceiling and pays it out in periods, keeping the remainder for the next call. The checks are
 * separate functions, meant to pass before a clock is built from the same values.
 */
#include "graph/continuous/tick_clock.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace halvex::continuous {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// The finite test rejects NaN and infinity; zero is allowed.
bool usable_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

}  // namespace

// Expects a value that is not negative and not NaN. The limit below lies just under 2^64, about
// 1.845e19, so the cast of the whole part stays in range.
ExactDuration ExactDuration::from_seconds(double value) {
  // Beyond what the seconds hold the duration saturates; no configuration means that much.
  if (value >= 1.8e19) return ExactDuration{UINT64_MAX, 999'999'999};
  const double whole = std::floor(value);
  // Rounds to the nearest nanosecond: 1/60 s becomes 16,666,667 ns.
  auto nanos = static_cast<std::uint64_t>(std::llround((value - whole) * 1e9));
  auto seconds = static_cast<std::uint64_t>(whole);
  // Rounding can reach a full second: 1.9999999999 gives 1 s and 1,000,000,000 ns, which is
  // carried over to 2 s and 0 ns.
  if (nanos >= kNanosPerSecond) {
    seconds += 1;
    nanos -= kNanosPerSecond;
  }
  return ExactDuration{seconds, static_cast<std::uint32_t>(nanos)};
}

ExactDuration ExactDuration::from_nanoseconds(std::uint64_t value) {
  return ExactDuration{value / kNanosPerSecond,
                       static_cast<std::uint32_t>(value % kNanosPerSecond)};
}

ExactDuration& ExactDuration::operator+=(const ExactDuration& other) {
  seconds += other.seconds;
  nanos += other.nanos;
  // Both parts are below one second, so their sum is below two; it fits in 32 bits, and a single
  // carry is enough.
  if (nanos >= kNanosPerSecond) {
    seconds += 1;
    nanos -= static_cast<std::uint32_t>(kNanosPerSecond);
  }
  return *this;
}

ExactDuration ExactDuration::saturating_sub(const ExactDuration& other) const {
  // Gives zero rather than wrapping around when there is nothing left.
  if (*this <= other) return {};
  ExactDuration out = *this;
  // Borrows a second: 2 s 100,000,000 ns less 300,000,000 ns becomes 1 s 1,100,000,000 ns, then 1
  // s 800,000,000 ns. The seconds cannot run below zero, since a larger duration with fewer
  // nanoseconds must have more seconds.
  if (out.nanos < other.nanos) {
    out.seconds -= 1;
    out.nanos += static_cast<std::uint32_t>(kNanosPerSecond);
  }
  out.seconds -= other.seconds;
  out.nanos -= other.nanos;
  return out;
}

double ExactDuration::as_seconds() const {
  return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
}

std::chrono::nanoseconds ExactDuration::as_chrono() const {
  // Kept well inside what a deadline computed from it can add without overflowing.
  constexpr std::uint64_t kLongest = 1'000'000'000;  // seconds, about 31 years
  // The cap is 10^18 ns; even doubled it stays well within a signed 64-bit count, which ends near
  // 9.2 * 10^18.
  if (seconds >= kLongest) return std::chrono::seconds(kLongest);
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

std::optional<std::string> tick_config_error(std::string_view graph_id,
                                             const graph_documents::TickConfig& tick) {
  // NaN fails no comparison here, so the finite test is what catches it. Zero must be refused
  // because the period is 1 / target_hz.
  if (!std::isfinite(tick.target_hz) || tick.target_hz <= 0.0 || tick.target_hz > kMaxTargetHz) {
    return fmt::format(
        "Graph '{}' has tick target_hz {}; it must be above 0 and at most {} ticks per second",
        graph_id, tick.target_hz, kMaxTargetHz);
  }
  if (!usable_non_negative(tick.max_accumulator_ms)) {
    return fmt::format(
        "Graph '{}' has tick max_accumulator_ms {}; it must be a finite number of 0 or more",
        graph_id, tick.max_accumulator_ms);
  }
  if (!usable_non_negative(tick.budget_warning_ms)) {
    return fmt::format(
        "Graph '{}' has tick budget_warning_ms {}; it must be a finite number of 0 or more",
        graph_id, tick.budget_warning_ms);
  }
  return std::nullopt;
}

// Returns the first problem found, the tick configuration before the nodes. A graph without one is
// checked with the default that the session would use, and a node without a budget passes.
std::optional<std::string> tick_values_error(const graph_documents::DeploymentGraph& graph) {
  if (auto refused =
          tick_config_error(graph.id, graph.tick.value_or(graph_documents::TickConfig::kDefault))) {
    return refused;
  }
  for (const auto& node : graph.nodes) {
    if (node.budget_ms && !usable_non_negative(*node.budget_ms)) {
      return fmt::format(
          "Node '{}' of graph '{}' has budget_ms {}; it must be a finite number of 0 or more",
          node.id, graph.id, *node.budget_ms);
    }
  }
  return std::nullopt;
}

TickClock::TickClock(const graph_documents::TickConfig& config, Instant now)
    : period_(ExactDuration::from_seconds(1.0 / config.target_hz)),
      max_accumulator_(ExactDuration::from_seconds(config.max_accumulator_ms / 1000.0)),
      last_(now) {
  // The pay-out loop needs a period; checked configurations never round to zero, this keeps an
  // unchecked one from spinning.
  if (period_ == ExactDuration{}) period_.nanos = 1;
  // A ceiling shorter than one period would clamp the accumulator before it ever held a whole
  // period, and a session below 10 Hz with the default ceiling would never tick: the ceiling holds
  // at least one period.
  if (max_accumulator_ < period_) max_accumulator_ = period_;
}

// With a period of 50 ms, an empty accumulator and a ceiling of 200 ms, a call after 120 ms
// returns 2 and keeps 20 ms for the next call.
std::uint32_t TickClock::tick(Instant now) {
  // A time earlier than the last counts as nothing; a negative span would become huge in the
  // unsigned cast below.
  const auto elapsed = now > last_ ? now - last_ : Instant::duration::zero();
  last_ = now;
  accumulator_ += ExactDuration::from_nanoseconds(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));

  // Time above the ceiling is dropped for good, which bounds the catch-up after a stall. With a
  // period of 10 ms and a ceiling of 100 ms, 350 ms gathered means 25 ticks skipped and 10 paid
  // out.
  if (accumulator_ > max_accumulator_) {
    const double skipped =
        accumulator_.saturating_sub(max_accumulator_).as_seconds() / period_.as_seconds();
    // Losing one period or less is not worth a warning.
    if (skipped > 1.0) {
      base::module_logger(base::log_targets::kGraphContinuous)
          ->warn("TickClock: clamping accumulator, skipping ~{:.0f} ticks", skipped);
    }
    accumulator_ = max_accumulator_;
  }

  std::uint32_t due = 0;
  // Ends because the period is never zero, and the ceiling limits the number of rounds.
  while (accumulator_ >= period_) {
    accumulator_ = accumulator_.saturating_sub(period_);
    ++total_ticks_;
    ++due;
  }
  return due;
}

// Also discards the part of a period already gathered, so the next tick is a full period away. The
// total count goes on.
void TickClock::reset(Instant now) {
  accumulator_ = {};
  last_ = now;
}

}  // namespace halvex::continuous
