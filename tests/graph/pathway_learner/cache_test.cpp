/*
 * Checks when cache_suggestions offers a node for caching and what gain it claims. Tables from
 * make_nodes and summaries from ran go in; the tests read back speedup, confidence and reason, or
 * just the node ids through kinds_of. Between them they cover operation dependencies, run count,
 * success rate, mean duration and the cap on speedup.
 */
#include "graph/pathway_learner/learner_fixture.hpp"
#include "graph/pathway_learner/pathway_learner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace halvex::pathway_learner {
namespace {

using testing::kinds_of;
using testing::make_nodes;
using testing::ran;
using Cache = OptimizationKind::Cache;

TEST(CacheSuggestions, ReliablePureNode) {
  const auto nodes = make_nodes({{.id = "n"}});
  const auto out = cache_suggestions(nodes, {{"n", ran(20.0, 10)}});

  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].optimization, (OptimizationKind{Cache{.node_id = "n"}}));
  EXPECT_DOUBLE_EQ(out[0].estimated_speedup, 1.04);
  EXPECT_DOUBLE_EQ(out[0].confidence, 0.9);
  EXPECT_EQ(out[0].reason,
            "n is pure (no op_deps), 20.0ms avg, 100% success over 10 runs — safe to cache");
}

TEST(CacheSuggestions, RunsSuccessAndDurationThresholds) {
  struct Case {
    const char* what;
    double mean;
    std::uint64_t runs;
    std::uint64_t successes;
    std::optional<double> speedup;  // none: no suggestion
  };
  // The rows sit around each limit: 9 runs, a rate of 0.99 and a mean of 5 ms are all refused.
  // Speedups follow 1 + mean / 500, so 5.5 ms gives 1.011, while 1000 ms would give 3 and is held
  // at 1.8.
  const std::vector<Case> cases = {
      {"9 runs", 20.0, 9, 9, std::nullopt},
      {"success rate exactly 0.99", 20.0, 100, 99, std::nullopt},
      {"success rate 0.999", 20.0, 1000, 999, 1.04},
      {"mean exactly 5 ms", 5.0, 10, 10, std::nullopt},
      {"mean 5.5 ms", 5.5, 10, 10, 1.011},
      {"speedup capped", 1000.0, 10, 10, 1.8},
  };
  for (const auto& c : cases) {
    const auto nodes = make_nodes({{.id = "n"}});
    const auto out = cache_suggestions(nodes, {{"n", ran(c.mean, c.runs, c.successes)}});
    if (!c.speedup) {
      EXPECT_TRUE(out.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(out[0].estimated_speedup, *c.speedup) << c.what;
    // Evaluated left to right in double, so 999 of 1000 gives 0.8991; dividing the two integers
    // first would give 0.
    EXPECT_DOUBLE_EQ(out[0].confidence, 0.9 * c.successes / c.runs) << c.what;
  }
}

TEST(CacheSuggestions, SuccessShownAsWholePercent) {
  const auto nodes = make_nodes({{.id = "n"}});
  // The rate is 99.9%, which the text rounds to 100%, and 12.34 prints as 12.3.
  const auto out = cache_suggestions(nodes, {{"n", ran(12.34, 1000, 999)}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason,
            "n is pure (no op_deps), 12.3ms avg, 100% success over 1000 runs — safe to cache");
}

TEST(CacheSuggestions, OnlyNodesWithoutOperationDependenciesThatRan) {
  const auto nodes = make_nodes({{.id = "reads", .operation_dependencies = {"x"}},
                                 {.id = "never"},
                                 {.id = "waits", .depends_on = {"reads"}},
                                 {.id = "pure"}});
  // All three summaries clear the limits, so reads is left out for its operation dependency alone,
  // while depends_on does not rule out waits.
  const NodeStatsById stats = {
      {"reads", ran(50.0, 20)}, {"waits", ran(50.0, 20)}, {"pure", ran(50.0, 20)}};

  EXPECT_EQ(kinds_of<Cache>(cache_suggestions(nodes, stats)),
            (std::vector<Cache>{{"waits"}, {"pure"}}));
}

}  // namespace
}  // namespace halvex::pathway_learner
