/*
 * Checks how prewarm_suggestions picks vantles to warm from the run times of the nodes that name
 * them. Nodes and summaries come from make_nodes and ran, and the tests look at one full
 * suggestion, at the latency limit and cap, and at the order of the vantles.
 */
#include "graph/pathway_learner/learner_fixture.hpp"
#include "graph/pathway_learner/pathway_learner.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace halvex::pathway_learner {
namespace {

using testing::kinds_of;
using testing::make_nodes;
using testing::ran;
using Prewarm = OptimizationKind::Prewarm;

TEST(PrewarmSuggestions, SlowestNodeSetsTheVantleLatency) {
  const auto nodes = make_nodes({{.id = "fast", .vantle = "X"},
                                 {.id = "slow", .vantle = "X"},
                                 {.id = "never", .vantle = "X"}});
  // The latency is the largest mean, 120.26 ms, not the 65.13 ms average of the two, and the node
  // without a summary does not lower it. The text rounds it to 120.3ms.
  const auto out = prewarm_suggestions(nodes, {{"fast", ran(10.0)}, {"slow", ran(120.26, 3)}});

  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].optimization, (OptimizationKind{Prewarm{.vantle = "X"}}));
  EXPECT_DOUBLE_EQ(out[0].estimated_speedup, 1.0 + 120.26 / 1000.0);
  EXPECT_DOUBLE_EQ(out[0].confidence, 0.6);
  EXPECT_EQ(out[0].reason,
            "X has avg first-call latency of 120.3ms — prewarming could eliminate cold start");
}

TEST(PrewarmSuggestions, LatencyThresholdAndCap) {
  struct Case {
    double slowest_ms;
    std::optional<double> speedup;  // none: no suggestion
  };
  // Speedup is 1 + slowest / 1000: 500 ms lands exactly on the 1.5 cap, and 4000 ms would give 5
  // without it.
  const std::vector<Case> cases = {
      {50.0, std::nullopt},  // exactly 50 ms is not slow
      {50.5, 1.0505},
      {500.0, 1.5},
      {4000.0, 1.5},  // capped
  };
  for (const auto& c : cases) {
    const auto nodes = make_nodes({{.id = "a", .vantle = "X"}, {.id = "b", .vantle = "X"}});
    // b stays at 1 ms so that averaging would show: with a at 50.5 ms the average is 25.75 ms,
    // under the limit, yet a suggestion is due.
    const auto out = prewarm_suggestions(nodes, {{"a", ran(c.slowest_ms)}, {"b", ran(1.0)}});
    if (!c.speedup) {
      EXPECT_TRUE(out.empty()) << c.slowest_ms;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.slowest_ms;
    EXPECT_DOUBLE_EQ(out[0].estimated_speedup, *c.speedup) << c.slowest_ms;
  }
}

TEST(PrewarmSuggestions, VantlesInOrderOfTheirFirstNodeAndNodesWithoutOneIgnored) {
  const auto nodes = make_nodes({{.id = "loose"},
                                 {.id = "b1", .vantle = "B"},
                                 {.id = "a1", .vantle = "a"},
                                 {.id = "a2", .vantle = "A"},
                                 {.id = "b2", .vantle = "B"}});
  const NodeStatsById stats = {{"loose", ran(900.0)},
                               {"b1", ran(1.0)},
                               {"a1", ran(60.0)},
                               {"a2", ran(70.0)},
                               {"b2", ran(80.0)}};

  // B leads because b1 is listed first, though only b2 at 80 ms passes the limit. The vantle a
  // comes before A despite its lower speedup, so the results are not ranked.
  EXPECT_EQ(kinds_of<Prewarm>(prewarm_suggestions(nodes, stats)),
            (std::vector<Prewarm>{{"B"}, {"a"}, {"A"}}));
}

}  // namespace
}  // namespace halvex::pathway_learner
