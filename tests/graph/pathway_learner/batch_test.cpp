/*
 * Checks how batch_suggestions gathers nodes that share a vantle and turns a group into one
 * suggestion. Each test builds a node table with make_nodes, pairs it with run summaries and
 * compares what comes back. One test pins a full suggestion, a table of cases pins which groups
 * qualify and in what order, and the last covers a group whose runs took no time.
 */
#include "graph/pathway_learner/learner_fixture.hpp"
#include "graph/pathway_learner/pathway_learner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::pathway_learner {
namespace {

using testing::kinds_of;
using testing::make_nodes;
using testing::ran;
using Batch = OptimizationKind::Batch;

TEST(BatchSuggestions, GroupWithAnUnrunMemberCountsItButAddsNoTime) {
  const auto nodes = make_nodes({{.id = "a", .vantle = "X"},
                                 {.id = "free"},
                                 {.id = "b", .vantle = "X"},
                                 {.id = "c", .vantle = "X"}});
  // c has no summary, so it adds 0 ms: the group's total is 40 + 20 = 60 ms, and 36 is 0.6 of
  // that. The 9 ms of free must stay out of the sum, since free names no vantle.
  const auto out = batch_suggestions(nodes, {{"a", ran(40.0)}, {"b", ran(20.0)}, {"free", ran(9)}});

  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].optimization,
            (OptimizationKind{Batch{.vantle = "X", .nodes = {"a", "b", "c"}}}));
  EXPECT_DOUBLE_EQ(out[0].estimated_speedup, 60.0 / 36.0);
  EXPECT_DOUBLE_EQ(out[0].confidence, 0.5);
  EXPECT_EQ(out[0].reason,
            "3 nodes target X — batching could reduce RPC overhead (60.0ms → 36.0ms est.)");
}

TEST(BatchSuggestions, GroupsThatGiveNoSuggestion) {
  struct Case {
    const char* what;
    std::vector<testing::NodeFields> nodes;
    NodeStatsById stats;
    // Holds the batches in the order they must come out. The last two rows fill it in, so the
    // table also pins case-sensitive grouping and group order, not only refusals.
    std::vector<Batch> expected;
  };
  const std::vector<Case> cases = {
      {"a vantle named by one node",
       {{.id = "a", .vantle = "X"}, {.id = "b", .vantle = "Y"}},
       {{"a", ran(10)}, {"b", ran(10)}},
       {}},
      {"two nodes never run while others have runs",
       {{.id = "a", .vantle = "X"}, {.id = "b", .vantle = "X"}, {.id = "c", .vantle = "Y"}},
       {{"c", ran(10)}},
       {}},
      {"no summaries at all", {{.id = "a", .vantle = "X"}, {.id = "b", .vantle = "X"}}, {}, {}},
      {"summaries that record no run",
       {{.id = "a", .vantle = "X"}, {.id = "b", .vantle = "X"}},
       {{"a", ran(10, 0)}, {"b", ran(10, 0)}},
       {}},
      {"nodes without a vantle",
       {{.id = "a"}, {.id = "b"}, {.id = "c", .vantle = "X"}},
       {{"a", ran(10)}, {"b", ran(10)}, {"c", ran(10)}},
       {}},
      {"vantles differing in case",
       {{.id = "a", .vantle = "X"},
        {.id = "b", .vantle = "x"},
        {.id = "c", .vantle = "x"},
        {.id = "d"}},
       {{"a", ran(10)}, {"b", ran(10)}, {"d", ran(10)}},
       {Batch{.vantle = "x", .nodes = {"b", "c"}}}},
      {"groups come in the order of their first node",
       {{.id = "y1", .vantle = "Y"},
        {.id = "x1", .vantle = "X"},
        {.id = "x2", .vantle = "X"},
        {.id = "y2", .vantle = "Y"}},
       {{"x1", ran(1)}, {"y2", ran(1)}},
       {Batch{.vantle = "Y", .nodes = {"y1", "y2"}}, Batch{.vantle = "X", .nodes = {"x1", "x2"}}}},
  };
  for (const auto& c : cases) {
    const auto nodes = make_nodes(c.nodes);
    // kinds_of drops speedup, confidence and reason, so a row fails only on the groups, their
    // members or their order.
    EXPECT_EQ(kinds_of<Batch>(batch_suggestions(nodes, c.stats)), c.expected) << c.what;
  }
}

TEST(BatchSuggestions, GroupThatTookNoTimeGetsSpeedupOne) {
  const auto nodes = make_nodes({{.id = "a", .vantle = "X"}, {.id = "b", .vantle = "X"}});
  const auto out = batch_suggestions(nodes, {{"a", ran(0.0, 4)}, {"b", ran(0.0, 2)}});

  ASSERT_EQ(out.size(), 1u);
  // Both nodes have runs, so the group still counts, but a plain 0.0 / 0.0 would be NaN and
  // compare unequal to 1.0.
  EXPECT_EQ(out[0].estimated_speedup, 1.0);
  EXPECT_EQ(out[0].reason,
            "2 nodes target X — batching could reduce RPC overhead (0.0ms → 0.0ms est.)");
}

}  // namespace
}  // namespace halvex::pathway_learner
