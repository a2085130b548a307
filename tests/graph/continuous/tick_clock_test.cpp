/*
 * Checks the clock that turns elapsed time into whole ticks, using made-up instants so that no
 * result depends on how fast the tests run. Time given to tick gathers in an accumulator, is cut
 * at a ceiling and is paid out in whole periods, and the rest waits for the next call. Periods are
 * whole nanoseconds, so the expected remainders are exact. The last test covers the check of a
 * graph's tick and budget values.
 */
#include "graph/continuous/tick_clock.hpp"

#include "base/log_targets.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace halvex::continuous {
namespace {

using graph_documents::DeploymentGraph;
using graph_documents::TickConfig;
using std::chrono::nanoseconds;
using Instant = TickClock::Instant;

std::uint64_t total_nanos(const ExactDuration& d) { return d.seconds * 1'000'000'000 + d.nanos; }

TEST(ExactDuration, SecondsRoundToTheNearestNanosecond) {
  EXPECT_EQ(ExactDuration::from_seconds(1.0 / 60.0), (ExactDuration{0, 16'666'667}));
  EXPECT_EQ(ExactDuration::from_seconds(0.1), (ExactDuration{0, 100'000'000}));
  // The fraction rounds to a full 1,000,000,000 ns, which must carry into the seconds.
  EXPECT_EQ(ExactDuration::from_seconds(2.9999999999), (ExactDuration{3, 0}));
  // Half a nanosecond rounds up to 1. This is the period at 2,000,000,000 Hz, the highest rate
  // accepted below; at 2.5e9 Hz the period of 0.4 ns would round to zero.
  EXPECT_EQ(ExactDuration::from_seconds(1.0 / 2e9), (ExactDuration{0, 1}));
  // A larger subtrahend gives zero; the unsigned fields would otherwise wrap round.
  EXPECT_EQ((ExactDuration{0, 5}.saturating_sub(ExactDuration{1, 0})), ExactDuration{});
  ExactDuration sum{1, 999'999'999};
  sum += ExactDuration{0, 2};
  EXPECT_EQ(sum, (ExactDuration{2, 1}));
}

// Each case starts a clock at t0 and advances it by `steps` (nanoseconds since the previous call;
// a negative step moves the clock backwards), expecting the ticks each call pays out and the state
// after the last call.
TEST(TickClock, PaysOutWholePeriodsUpToTheCeiling) {
  struct Case {
    std::string name;
    TickConfig config;
    std::vector<std::int64_t> steps;
    std::vector<std::uint32_t> due;
    std::uint64_t accumulator_ns;
    std::uint64_t total_ticks;
  };
  // When time runs backwards the step adds nothing, but the next one is measured from the earlier
  // instant: 10 ms + 7 ms = 17 ms pays one period and leaves 333,333 ns. Measured from the latest
  // instant seen, only 2 ms would be added and no tick would be due. In the last case the 10 ms
  // ceiling lets 10 of 1000 ticks through, and 3.5 ms then adds 3, so the total is 13.
  const Case cases[] = {
      // 1 s at 60 Hz is clamped to 100 ms: six periods would be 100,000,002 ns, so five are paid.
      {"stall at 60 Hz", {60.0, 100.0, 4.0}, {1'000'000'000}, {5}, 16'666'665, 5},
      {"remainder carried", {60.0, 100.0, 4.0}, {10'000'000, 10'000'000}, {0, 1}, 3'333'333, 1},
      // At 10 Hz the clamped accumulator is exactly one period.
      {"10 Hz after a stall", {10.0, 100.0, 4.0}, {5'000'000'000}, {1}, 0, 1},
      // Below 10 Hz the default ceiling is shorter than a period; it holds one period, so the
      // session still ticks at its own rate and a stall pays out one tick.
      {"5 Hz at its rate",
       {5.0, 100.0, 4.0},
       {200'000'000, 200'000'000, 100'000'000},
       {1, 1, 0},
       100'000'000,
       2},
      {"5 Hz after a stall", {5.0, 100.0, 4.0}, {1'000'000'000, 1'000'000'000}, {1, 1}, 0, 2},
      {"9.9 Hz", {9.9, 100.0, 4.0}, {101'010'101, 101'010'101}, {1, 1}, 0, 2},
      {"time running backwards",
       {60.0, 100.0, 4.0},
       {10'000'000, -5'000'000, 7'000'000},
       {0, 0, 1},
       333'333,
       1},
      {"dropped ticks are not counted",
       {1000.0, 10.0, 4.0},
       {1'000'000'000, 3'500'000},
       {10, 3},
       500'000,
       13},
  };
  for (const Case& c : cases) {
    const Instant t0{};
    TickClock clock(c.config, t0);
    Instant now = t0;
    std::vector<std::uint32_t> due;
    for (const auto step : c.steps) {
      now += nanoseconds(step);
      due.push_back(clock.tick(now));
    }
    EXPECT_EQ(due, c.due) << c.name;
    EXPECT_EQ(total_nanos(clock.accumulator()), c.accumulator_ns) << c.name;
    EXPECT_EQ(clock.total_ticks(), c.total_ticks) << c.name;
  }
}

TEST(TickClock, ResetDiscardsTheGatheredTimeButKeepsTheCount) {
  const Instant t0{};
  TickClock clock({60.0, 100.0, 4.0}, t0);
  // Two periods take 33,333,334 ns and leave 6,666,666 ns. The reset drops that rest and the 460
  // ms up to its own instant, so the next call gathers exactly 10 ms. Had the rest been kept, the
  // sum of 16,666,666 ns would still pay no tick; the accumulator check tells the two apart.
  ASSERT_EQ(clock.tick(t0 + nanoseconds(40'000'000)), 2u);
  clock.reset(t0 + nanoseconds(500'000'000));
  EXPECT_EQ(clock.tick(t0 + nanoseconds(510'000'000)), 0u);
  EXPECT_EQ(total_nanos(clock.accumulator()), 10'000'000u);
  EXPECT_EQ(clock.total_ticks(), 2u);
}

TEST(TickClock, WarnsOnlyWhenMoreThanOnePeriodIsDropped) {
  struct Case {
    std::int64_t step_ns;
    std::vector<std::string> lines;
  };
  // 1 s is 900 ms over the ceiling, and 900 / 16.67 is about 54 periods.
  const Case cases[] = {
      {1'000'000'000, {"TickClock: clamping accumulator, skipping ~54 ticks"}},
      // 116 ms is 16 ms over the ceiling, less than one 60 Hz period: clamped silently.
      {116'000'000, {}},
  };
  for (const Case& c : cases) {
    test_logs::LogCapture logs{std::string(base::log_targets::kGraphContinuous)};
    const Instant t0{};
    TickClock clock({60.0, 100.0, 4.0}, t0);
    clock.tick(t0 + nanoseconds(c.step_ns));
    EXPECT_EQ(logs.messages(), c.lines) << c.step_ns;
    // Five paid periods and the rest make up exactly the 100 ms ceiling, which shows that the
    // silent case was clamped as well: 116 ms unclamped would pay six periods and leave 15,999,998
    // ns.
    EXPECT_EQ(total_nanos(clock.accumulator()) + 5 * 16'666'667u, 100'000'000u) << c.step_ns;
  }
}

TEST(TickValues, RefusesValuesNoSessionCanRunWith) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<TickConfig> tick;
    std::optional<double> node_budget;
    std::optional<std::string> error;
  };
  // Values left unset are accepted, and so are zeros for the ceiling, the warning and the node
  // budget; only the rate must be above 0. NaN needs its own cases because every ordered
  // comparison with it is false. A node budget is checked even when the graph has no tick
  // settings.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {TickConfig{2e9, 0.0, 0.0}, 0.0, std::nullopt},
      {TickConfig{0.0, 100.0, 4.0}, std::nullopt,
       "Graph 'g' has tick target_hz 0; it must be above 0 and at most 2000000000 ticks per "
       "second"},
      {TickConfig{-5.0, 100.0, 4.0}, std::nullopt,
       "Graph 'g' has tick target_hz -5; it must be above 0 and at most 2000000000 ticks per "
       "second"},
      {TickConfig{nan, 100.0, 4.0}, std::nullopt,
       "Graph 'g' has tick target_hz nan; it must be above 0 and at most 2000000000 ticks per "
       "second"},
      {TickConfig{2.5e9, 100.0, 4.0}, std::nullopt,
       "Graph 'g' has tick target_hz 2500000000; it must be above 0 and at most 2000000000 ticks "
       "per second"},
      {TickConfig{60.0, -1.0, 4.0}, std::nullopt,
       "Graph 'g' has tick max_accumulator_ms -1; it must be a finite number of 0 or more"},
      {TickConfig{60.0, 100.0, inf}, std::nullopt,
       "Graph 'g' has tick budget_warning_ms inf; it must be a finite number of 0 or more"},
      {std::nullopt, -0.5,
       "Node 'n' of graph 'g' has budget_ms -0.5; it must be a finite number of 0 or more"},
      {std::nullopt, nan,
       "Node 'n' of graph 'g' has budget_ms nan; it must be a finite number of 0 or more"},
  };
  for (const Case& c : cases) {
    DeploymentGraph graph;
    graph.id = "g";
    graph.tick = c.tick;
    graph.nodes.emplace_back();
    graph.nodes.back().id = "n";
    graph.nodes.back().budget_ms = c.node_budget;
    EXPECT_EQ(tick_values_error(graph), c.error) << (c.error ? *c.error : "accepted");
  }
}

}  // namespace
}  // namespace halvex::continuous
