/*
 * Checks which nodes reorder_suggestions proposes to move earlier and the cost it bases that on. A
 * node's declared estimate lets it in, and a measured mean, when there is one, then replaces that
 * estimate as the cost. The tests cover both sources of cost, the limits and odd values a mean can
 * take, and the nodes that must keep their place.
 */
#include "graph/pathway_learner/learner_fixture.hpp"
#include "graph/pathway_learner/pathway_learner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace halvex::pathway_learner {
namespace {

using testing::kinds_of;
using testing::make_nodes;
using testing::ran;
using Reorder = OptimizationKind::Reorder;

TEST(ReorderSuggestions, DeclaredCostWithoutRunsMeasuredCostWithThem) {
  const auto nodes = make_nodes({{.id = "first"},
                                 {.id = "declared", .cost_estimate_ms = 500},
                                 {.id = "measured", .cost_estimate_ms = 500}});
  // Speedup is 1 + cost / 2000, so 500 ms gives 1.25. The mean of 150.9 ms is cut to 150, giving
  // 1.075 rather than 1.07545, and confidence is 0.7 instead of 0.4 when runs back the cost.
  const auto out = reorder_suggestions(nodes, {{"measured", ran(150.9, 4)}});

  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].optimization,
            (OptimizationKind{Reorder{.node_id = "declared", .suggested_phase = 0}}));
  EXPECT_DOUBLE_EQ(out[0].estimated_speedup, 1.25);
  EXPECT_DOUBLE_EQ(out[0].confidence, 0.4);
  EXPECT_EQ(out[0].reason,
            "declared has cost 500ms (declared: 500ms) — moving earlier overlaps I/O");

  EXPECT_EQ(out[1].optimization, (OptimizationKind{Reorder{.node_id = "measured"}}));
  EXPECT_DOUBLE_EQ(out[1].estimated_speedup, 1.075);
  EXPECT_DOUBLE_EQ(out[1].confidence, 0.7);
  EXPECT_EQ(out[1].reason,
            "measured has cost 150ms (declared: 500ms) — moving earlier overlaps I/O");
}

TEST(ReorderSuggestions, CandidatesAndCosts) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::optional<std::uint64_t> declared;
    std::optional<double> mean;         // none: the node never ran
    std::optional<std::string> reason;  // none: no suggestion
    // Rows without a suggestion leave this out; the loop moves on before reading it.
    double speedup = 0.0;
  };
  // Both the declared and the final cost must be above 100: declared 100 is refused even at 900
  // ms, and 100.9 ms is cut to 100 and refused too. 20000 ms would give 11 and is capped at 1.3.
  // Converting an out-of-range or NaN double to an integer is undefined in C++, so 1e30 has to be
  // held at the largest 64-bit value, while negative and NaN means give no suggestion.
  const std::vector<Case> cases = {
      {"nothing declared", std::nullopt, 5000.0, std::nullopt},
      {"declared exactly 100", 100, std::nullopt, std::nullopt},
      {"declared 100 even when it runs longer", 100, 900.0, std::nullopt},
      {"declared 101", 101, std::nullopt, "n has cost 101ms (declared: 101ms)", 1.0505},
      {"runs in 100.9 ms", 500, 100.9, std::nullopt},
      {"runs in 101 ms", 500, 101.0, "n has cost 101ms (declared: 500ms)", 1.0505},
      {"cost capped", 101, 20000.0, "n has cost 20000ms (declared: 101ms)", 1.3},
      {"mean past the range", 101, 1e30, "n has cost 18446744073709551615ms (declared: 101ms)",
       1.3},
      {"negative mean", 500, -300.0, std::nullopt},
      {"undefined mean", 500, kNaN, std::nullopt},
  };
  for (const auto& c : cases) {
    // The first node keeps its place whatever its cost, so n has to come second to be a candidate.
    const auto nodes = make_nodes({{.id = "first"}, {.id = "n", .cost_estimate_ms = c.declared}});
    NodeStatsById stats;
    if (c.mean) stats["n"] = ran(*c.mean);
    const auto out = reorder_suggestions(nodes, stats);
    if (!c.reason) {
      EXPECT_TRUE(out.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].reason, *c.reason + " — moving earlier overlaps I/O") << c.what;
    EXPECT_DOUBLE_EQ(out[0].estimated_speedup, c.speedup) << c.what;
  }
}

TEST(ReorderSuggestions, FirstNodeAndNodesOthersWaitForKeepTheirPlace) {
  // "awaited" is named by a node listed before it; "late" reads an operation of "awaited",
  // which is no dependency.
  const auto nodes =
      make_nodes({{.id = "head", .cost_estimate_ms = 900},
                  {.id = "waiter", .depends_on = {"awaited"}},
                  {.id = "awaited", .cost_estimate_ms = 900},
                  {.id = "late", .cost_estimate_ms = 900, .operation_dependencies = {"awaited"}},
                  {.id = "later", .cost_estimate_ms = 300}});

  // With no summaries the declared costs decide, and head and awaited would both qualify at 900
  // ms. awaited stays put even though its waiter is already listed ahead of it.
  EXPECT_EQ(kinds_of<Reorder>(reorder_suggestions(nodes, {})),
            (std::vector<Reorder>{{"late", 0}, {"later", 0}}));
}

}  // namespace
}  // namespace halvex::pathway_learner
