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

}  // namespace
}  // namespace halvex::pathway_learner
