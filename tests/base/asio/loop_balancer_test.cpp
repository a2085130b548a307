/*
 * Checks how the load measured on each loop becomes a number of loops in service and a number of
 * connections each loop should shed. The policy tests feed made-up rounds straight to a
 * SpreadPolicy, with no loop or thread running. The policy remembers earlier rounds, so how often
 * a round is given matters as much as its numbers. The last test puts a LoopBalancer on real
 * EventLoops and reads the service count back from them.
 */
#include "base/asio/loop_balancer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace halvex::base {
namespace {

// In `round`, entry i is loop i: how busy it was, 1.0 being saturated, then its connections.
struct SpreadCase {
  std::string name;
  std::size_t loops;
  std::size_t in_service;
  std::vector<LoopRound> round;  // the same round, given `rounds` times
  int rounds;
  std::size_t expected_service;
  // By loop index, and for the last round only.
  std::vector<std::size_t> expected_shed;
};

// Shares explain the shed numbers: 20 and 4 connections on two loops make a share of 12, so the
// first sheds 8, while 13 against 12 is let be. When a third loop joins two holding 10 each, the
// share is 20 / 3, rounded up to 7, and each sheds 3.
TEST(SpreadPolicy, GathersConnectionsOnFewLoopsAndSpreadsThemWhenTheLoopsFill) {
  // clang-format off
  const std::vector<SpreadCase> cases = {
      {"a loop saturated for one round stays alone",
       4, 1, {{1.0, 64}, {0, 0}, {0, 0}, {0, 0}}, 1, 1, {0, 0, 0, 0}},
      {"a loop saturated for two is joined by a second, which takes half its connections",
       4, 1, {{1.0, 64}, {0, 0}, {0, 0}, {0, 0}}, 2, 2, {32, 0, 0, 0}},
      {"two saturated loops become four",
       6, 2, {{1.0, 8}, {0.96, 8}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 2, 4, {4, 4, 0, 0, 0, 0}},
      {"loops busy on average but not saturated wait for a second round...",
       4, 2, {{0.9, 10}, {0.88, 10}, {0, 0}, {0, 0}}, 1, 2, {0, 0, 0, 0}},
      {"...and then get one more",
       4, 2, {{0.9, 10}, {0.88, 10}, {0, 0}, {0, 0}}, 2, 3, {3, 3, 0, 0}},
      {"never more loops than there are",
       2, 2, {{1.0, 8}, {1.0, 8}}, 2, 2, {0, 0}},
      {"calm loops stay in service for two rounds...",
       4, 4, {{0.3, 4}, {0.3, 4}, {0.3, 4}, {0.3, 4}}, 2, 4, {0, 0, 0, 0}},
      {"...and one leaves at the third, shedding all it holds",
       4, 4, {{0.3, 4}, {0.3, 4}, {0.3, 4}, {0.3, 4}}, 3, 3, {0, 0, 0, 4}},
      {"loops that would be too busy with one fewer all stay",
       4, 4, {{0.6, 4}, {0.6, 4}, {0.6, 4}, {0.6, 4}}, 5, 4, {0, 0, 0, 0}},
      {"a loop far over its share gives up the difference",
       3, 2, {{0.5, 20}, {0.5, 4}, {0, 0}}, 1, 2, {8, 0, 0}},
      {"a loop just over its share keeps its connections",
       3, 2, {{0.5, 13}, {0.5, 11}, {0, 0}}, 1, 2, {0, 0, 0}},
      {"a saturated loop with its share sheds a quarter when another has room",
       3, 2, {{0.97, 8}, {0.3, 8}, {0, 0}}, 1, 2, {2, 0, 0}},
      {"a loop out of service that still serves sheds everything",
       3, 1, {{0.2, 3}, {0.1, 2}, {0.05, 1}}, 1, 1, {0, 2, 1}},
      {"a single loop has nothing to decide",
       1, 1, {{1.0, 64}}, 2, 1, {0}},
  };
  // clang-format on
  for (const auto& each : cases) {
    // A new policy for each case, so no streak of rounds carries over.
    SpreadPolicy policy(each.loops, each.in_service);
    LoopSpread spread;
    for (int i = 0; i < each.rounds; ++i) spread = policy.next(each.round);
    EXPECT_EQ(spread.in_service, each.expected_service) << each.name;
    EXPECT_EQ(spread.shed, each.expected_shed) << each.name;
    EXPECT_EQ(policy.in_service(), each.expected_service) << each.name;
  }
}

TEST(SpreadPolicy, ABusyRoundBetweenCalmOnesStartsTheCountAgain) {
  SpreadPolicy policy(3, 3);
  const std::vector<LoopRound> calm = {{0.2, 2}, {0.2, 2}, {0.2, 2}};
  const std::vector<LoopRound> busy = {{0.8, 2}, {0.8, 2}, {0.8, 2}};
  policy.next(calm);
  policy.next(calm);
  policy.next(busy);
  policy.next(calm);
  policy.next(calm);
  // Four calm rounds so far, but only two in a row since the busy one.
  EXPECT_EQ(policy.in_service(), 3u);
  policy.next(calm);
  EXPECT_EQ(policy.in_service(), 2u);
}

// The balancer's own thread changes nothing it is not asked to: with one loop it starts none,
// and it ends promptly when it goes.
TEST(LoopBalancer, PutsOneLoopInServiceAtFirstAndStopsWhenItGoes) {
  EventLoops loops(3);
  ASSERT_EQ(loops.in_service(), 3u);
  {
    // Scoped so that the balancer ends before `loops` does.
    const LoopBalancer balancer(loops);
    EXPECT_EQ(loops.in_service(), 1u);
  }
  EventLoops single(1);
  const LoopBalancer idle(single);
  EXPECT_EQ(single.in_service(), 1u);
}

}  // namespace
}  // namespace halvex::base
