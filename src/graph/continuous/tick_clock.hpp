#pragma once

// The fixed-timestep clock of a continuous session. Passing time is gathered in an accumulator
// and paid out one period at a time; the accumulator has a ceiling, so a session that fell behind
// (a stalled process, slow nodes) drops the excess with a warning instead of running a burst of
// catch-up ticks. The clock runs on every pass of the session loop, so it keeps its time as exact
// seconds and nanoseconds and allocates nothing; floating point only estimates the dropped ticks.

#include "graph/graph_documents/deployment_graph.hpp"
#include "graph/graph_documents/tick_config.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::continuous {

// A non-negative duration: whole seconds and nanoseconds below one second.
struct ExactDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  // `value` seconds rounded to the nearest nanosecond; the caller has checked that it is finite
  // and not negative.
  static ExactDuration from_seconds(double value);
  static ExactDuration from_nanoseconds(std::uint64_t value);

  ExactDuration& operator+=(const ExactDuration& other);
  // `this` minus `other`, none below zero.
  ExactDuration saturating_sub(const ExactDuration& other) const;
  double as_seconds() const;
  std::chrono::nanoseconds as_chrono() const;

  friend auto operator<=>(const ExactDuration&, const ExactDuration&) = default;
};

// The rates a session can run at: a period of at least one nanosecond.
inline constexpr double kMaxTargetHz = 2'000'000'000.0;

// Why a graph's tick values cannot run a session, naming the value; none when they can. Refused:
// a target_hz that is not finite, not above 0 or above kMaxTargetHz; a max_accumulator_ms or
// budget_warning_ms, or a node's budget_ms, that is negative or not finite. A graph without a tick
// table is checked against the default table.
std::optional<std::string> tick_values_error(const graph_documents::DeploymentGraph& graph);

// The same for the tick table `tick` of the graph `graph_id` alone, its nodes aside.
std::optional<std::string> tick_config_error(std::string_view graph_id,
                                             const graph_documents::TickConfig& tick);

class TickClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Starts at `now` with an empty accumulator. The values must have passed tick_values_error. The
  // ceiling is max_accumulator_ms, or one period when that is shorter.
  explicit TickClock(const graph_documents::TickConfig& config,
                     Instant now = Instant::clock::now());

  // Advances to `now` and answers how many ticks fell due. Time running backwards counts as none.
  // Past the ceiling the accumulator is clamped first, with the warning "TickClock: clamping
  // accumulator, skipping ~{n} ticks" when more than one period is dropped.
  std::uint32_t tick(Instant now = Instant::clock::now());
  // Empties the accumulator and restarts at `now`: a resumed session does not pay out its pause.
  void reset(Instant now = Instant::clock::now());

  std::uint64_t total_ticks() const { return total_ticks_; }
  const ExactDuration& period() const { return period_; }
  const ExactDuration& max_accumulator() const { return max_accumulator_; }
  const ExactDuration& accumulator() const { return accumulator_; }

 private:
  std::uint64_t total_ticks_ = 0;
  ExactDuration period_;
  ExactDuration max_accumulator_;
  ExactDuration accumulator_;
  Instant last_;
};

}  // namespace halvex::continuous
