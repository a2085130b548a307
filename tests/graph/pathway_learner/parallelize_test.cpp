#include "graph/pathway_learner/learner_fixture.hpp"
#include "graph/pathway_learner/pathway_learner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace halvex::pathway_learner {
namespace {

using testing::kinds_of;
using testing::make_nodes;
using testing::NodeFields;
using testing::ran;
using Parallelize = OptimizationKind::Parallelize;

TEST(ParallelizeSuggestions, IndependentPairSavesTheShorterNode) {
  const auto nodes = make_nodes({{.id = "a"}, {.id = "b"}});
  const auto out = parallelize_suggestions(nodes, {{"a", ran(30.0)}, {"b", ran(10.0)}});

  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].optimization, (OptimizationKind{Parallelize{.node_a = "a", .node_b = "b"}}));
  EXPECT_DOUBLE_EQ(out[0].estimated_speedup, 40.0 / 30.0);
  EXPECT_DOUBLE_EQ(out[0].confidence, 0.8);
  EXPECT_EQ(out[0].reason, "a (30.0ms) and b (10.0ms) have no dependency — parallel saves 10.0ms");
}

TEST(ParallelizeSuggestions, ThresholdsOnTheMeans) {
  struct Case {
    std::optional<double> a_ms;  // none: the node never ran
    std::optional<double> b_ms;
    std::optional<double> speedup;  // none: no suggestion
  };
  const std::vector<Case> cases = {
      {100.0, 5.0, std::nullopt},   // 1.05 is not above 1.1
      {100.0, 10.0, std::nullopt},  // exactly 1.1 is not above it either
      {100.0, 11.0, 1.11},
      {0.5, 0.4, std::nullopt},            // together below 1 ms
      {0.5, 0.5, 2.0},                     // exactly 1 ms is enough
      {std::nullopt, 50.0, std::nullopt},  // a node that never ran saves nothing
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    NodeStatsById stats;
    if (c.a_ms) stats["a"] = ran(*c.a_ms);
    if (c.b_ms) stats["b"] = ran(*c.b_ms);
    const auto nodes = make_nodes({{.id = "a"}, {.id = "b"}});
    const auto out = parallelize_suggestions(nodes, stats);
    const auto label = ::testing::Message() << c.a_ms.value_or(-1) << " / " << c.b_ms.value_or(-1);
    if (!c.speedup) {
      EXPECT_TRUE(out.empty()) << label;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << label;
    EXPECT_DOUBLE_EQ(out[0].estimated_speedup, *c.speedup) << label;
  }
}

TEST(ParallelizeSuggestions, OnlyDeclaredDependenciesSeparateAPair) {
  // b waits for a and c waits for b (named from either side of the pair); d only reads an
  // operation of a, which does not order them.
  const auto nodes = make_nodes({{.id = "a"},
                                 {.id = "b", .depends_on = {"a"}},
                                 {.id = "c", .depends_on = {"b"}},
                                 {.id = "d", .operation_dependencies = {"a"}}});
  const NodeStatsById stats = {
      {"a", ran(20.0)}, {"b", ran(20.0)}, {"c", ran(20.0)}, {"d", ran(20.0)}};

  EXPECT_EQ(kinds_of<Parallelize>(parallelize_suggestions(nodes, stats)),
            (std::vector<Parallelize>{{"a", "c"}, {"a", "d"}, {"b", "d"}, {"c", "d"}}));
}

TEST(ParallelizeSuggestions, DependencyNamedByTheLaterNodeOfThePair) {
  const auto nodes = make_nodes({{.id = "a", .depends_on = {"b"}}, {.id = "b"}});
  EXPECT_TRUE(parallelize_suggestions(nodes, {{"a", ran(20.0)}, {"b", ran(20.0)}}).empty());
}

// The rule as a pass over every pair: all of them in document order, then ranked by speedup
// (equal speedups keeping that order).
std::vector<OptimizationSuggestion> every_pair_ranked(Nodes nodes, const NodeStatsById& stats) {
  const auto mean = [&](const std::string& id) {
    const auto found = stats.find(id);
    return found == stats.end() ? 0.0 : found->second.avg_duration_ms;
  };
  const auto names = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::vector<OptimizationSuggestion> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = i + 1; j < nodes.size(); ++j) {
      const auto& a = nodes[i];
      const auto& b = nodes[j];
      if (names(a.depends_on, b.id) || names(b.depends_on, a.id)) continue;
      const double da = mean(a.id);
      const double db = mean(b.id);
      if (da + db < 1.0) continue;
      const double speedup = (da + db) / std::max(da, db);
      if (!(speedup > 1.1)) continue;
      out.push_back({.optimization = {Parallelize{.node_a = a.id, .node_b = b.id}},
                     .estimated_speedup = speedup,
                     .confidence = 0.8,
                     .reason = {}});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return x.estimated_speedup > y.estimated_speedup;
  });
  return out;
}

// Graphs of many pairs with ties, runs of equal means, means that never ran, sums below 1 ms,
// dependencies either way and repeated ids: the rule keeps the best `limit` pairs of the full
// ranking, exactly, whatever the limit.
TEST(ParallelizeSuggestions, TheBestPairsOfTheWholeRankingUpToTheLimit) {
  std::mt19937 random(7);
  const double means[] = {0.0, 0.3, 0.6, 0.7, 5.0, 5.0, 9.0, 10.0, 11.0, 20.0, 50.0, 100.0, 1e300};
  for (int round = 0; round < 40; ++round) {
    const std::size_t count = 2 + random() % 40;
    std::vector<NodeFields> fields;
    NodeStatsById stats;
    for (std::size_t i = 0; i < count; ++i) {
      // Now and then an id given twice.
      const std::string id = "n" + std::to_string(random() % 8 == 0 ? i / 2 : i);
      std::vector<std::string> depends_on;
      for (int k = 0; k < 2; ++k) {
        if (random() % 3 == 0) depends_on.push_back("n" + std::to_string(random() % count));
      }
      fields.push_back({.id = id, .depends_on = std::move(depends_on)});
      const double ms = means[random() % std::size(means)];
      if (ms > 0.0) stats[id] = ran(ms);
    }
    const auto nodes = make_nodes(std::move(fields));
    const auto expected = every_pair_ranked(nodes, stats);
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, expected.size(),
                                    std::numeric_limits<std::size_t>::max()}) {
      const auto kept = parallelize_suggestions(nodes, stats, limit);
      ASSERT_EQ(kept.size(), std::min(limit, expected.size())) << round << " " << limit;
      for (std::size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(kept[k].optimization, expected[k].optimization) << round << " " << k;
        EXPECT_EQ(kept[k].estimated_speedup, expected[k].estimated_speedup) << round << " " << k;
      }
    }
  }
}

}  // namespace
}  // namespace halvex::pathway_learner
