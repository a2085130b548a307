/*
 * Checks the call statistics per method and the report built from them. record_method_call_at
 * counts a call in a MethodCallMap under a given time, record_method_call does the same with the
 * current clock, and utilization_report turns the map into totals and a list of the most called
 * methods. Tests pass fixed times where exact stamps matter. The map is bounded in both the number
 * of names and the length of a name.
 */
#include "routing/learned_routing/utilization.hpp"

#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace halvex::learned_routing {
namespace {

MethodCallMap calls(std::initializer_list<std::pair<const char*, std::uint64_t>> counts) {
  MethodCallMap map;
  std::uint64_t when = 1'700'000'000'000;
  for (const auto& [method, count] : counts) {
    // The time goes up before each call and runs on across methods, so no two calls share a stamp.
    // Three calls of one method end at 1700000000003.
    for (std::uint64_t i = 0; i < count; ++i) record_method_call_at(map, method, ++when);
  }
  return map;
}

TEST(UtilizationReport, FiguresCoverTheWholeMapAndHotMethodsTheTopTen) {
  // An empty map must give 0 for the minimum too, not a leftover starting value.
  EXPECT_EQ(json::to_sorted_text(utilization_report({})),
            R"({"hot_methods":[],"max_calls_single_method":0,"min_calls_single_method":0,)"
            R"("total_calls":0,"tracked_methods":0})");

  EXPECT_EQ(json::to_sorted_text(utilization_report(calls({{"crypto.sign", 3}}))),
            R"({"hot_methods":[{"call_count":3,"last_called_epoch_ms":1700000000003,)"
            R"("method":"crypto.sign"}],"max_calls_single_method":3,)"
            R"("min_calls_single_method":3,"total_calls":3,"tracked_methods":1})");

  const auto twelve = calls({{"m1", 1},
                             {"m2", 2},
                             {"m3", 3},
                             {"m4", 4},
                             {"m5", 5},
                             {"m6", 6},
                             {"m7", 7},
                             {"m8", 8},
                             {"m9", 9},
                             {"m10", 10},
                             {"m11", 11},
                             {"m12", 12}});
  const auto report = utilization_report(twelve);
  EXPECT_EQ(report.at("tracked_methods"), 12u);
  // 1 + 2 + ... + 12 is 78. The minimum 1 belongs to m1, which is not among the ten hot methods
  // (m12 down to m3), so the figures must cover the whole map.
  EXPECT_EQ(report.at("total_calls"), 78u);
  EXPECT_EQ(report.at("max_calls_single_method"), 12u);
  EXPECT_EQ(report.at("min_calls_single_method"), 1u);
  const auto& hot = report.at("hot_methods").as_array();
  ASSERT_EQ(hot.size(), 10u);
  for (std::size_t i = 0; i < hot.size(); ++i) {
    EXPECT_EQ(hot[i].at("method").as_string(), "m" + std::to_string(12 - i));
    EXPECT_EQ(hot[i].at("call_count").to_number<std::uint64_t>(), 12 - i);
  }

  const auto tied = utilization_report(calls({{"a.x", 2}, {"b.y", 2}, {"c.z", 1}}));
  const auto& rows = tied.at("hot_methods").as_array();
  ASSERT_EQ(rows.size(), 3u);
  // The order of the two methods with 2 calls is left open. The test asks only that both appear
  // ahead of c.z.
  EXPECT_NE(rows[0].at("method"), rows[1].at("method"));
  EXPECT_EQ(rows[1].at("call_count"), 2u);
  EXPECT_EQ(rows[2].at("method"), "c.z");
}

TEST(MethodCallStatistics, CountsCallsAndStampsTheTimeInEpochMilliseconds) {
  using std::chrono::system_clock;
  // 1234.999999 ms is cut down to 1234, not rounded up. In the next check a negative time is held
  // at 0, since the unsigned result would otherwise wrap to a huge number.
  EXPECT_EQ(epoch_millis(system_clock::time_point(std::chrono::nanoseconds(1'234'999'999))), 1234u);
  EXPECT_EQ(epoch_millis(system_clock::time_point(std::chrono::seconds(-5))), 0u)
      << "a clock before the epoch reads 0";

  MethodCallMap map;
  const auto before = epoch_millis(system_clock::now());
  ASSERT_TRUE(record_method_call(map, "ai.infer"));
  ASSERT_TRUE(record_method_call(map, "ai.infer"));
  EXPECT_EQ(map.at("ai.infer").call_count, 2u);
  EXPECT_GE(map.at("ai.infer").last_called_epoch_ms, before);
}

TEST(MethodCallStatistics, NewMethodsPastTheBoundAreNotTrackedWhileKnownOnesStillCount) {
  MethodCallMap map;
  for (std::size_t i = 0; i < kMaxTrackedMethods; ++i) {
    ASSERT_TRUE(record_method_call_at(map, "m." + std::to_string(i), 1));
  }
  // A refused name leaves the map as it was, while m.0, already present, goes to 2 calls and takes
  // the new stamp 3.
  EXPECT_FALSE(record_method_call_at(map, "one.too_many", 2));
  EXPECT_TRUE(record_method_call_at(map, "m.0", 3));
  EXPECT_EQ(map.size(), kMaxTrackedMethods);
  EXPECT_EQ(map.at("m.0").call_count, 2u);
  EXPECT_EQ(map.at("m.0").last_called_epoch_ms, 3u);
}

// A name longer than the bound is counted under its start, which a name of that length keeps.
TEST(MethodCallStatistics, ALongNameIsCountedUnderItsStart) {
  MethodCallMap map;
  const std::string start(kMaxTrackedMethodBytes, 'm');
  // The three names share their first kMaxTrackedMethodBytes characters, so they fall together
  // under one key. Different long methods with the same start therefore cannot be told apart.
  ASSERT_TRUE(record_method_call_at(map, start + std::string(1 << 20, 'x'), 1));
  ASSERT_TRUE(record_method_call_at(map, start + "y", 2));
  ASSERT_TRUE(record_method_call_at(map, start, 3));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(start).call_count, 3u);
  // A string shortened in place keeps its old allocation, so the stored key must not be the
  // megabyte name cut down.
  EXPECT_LT(map.begin()->first.capacity(), 1024u);
}

}  // namespace
}  // namespace halvex::learned_routing
