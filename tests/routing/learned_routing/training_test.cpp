/*
 * Checks the stations of a training row: a routing decision waits in PendingTrainingRows under a
 * pair of names, take hands it back once, complete_training_row adds the outcome, and a
 * TrainingBuffer holds finished rows until take_all drains them. Merging several buffers and the
 * JSON form of the rows are checked as well. Both holders are bounded but behave differently when
 * full: the buffer drops its oldest rows, while the pending rows refuse new pairs.
 */
#include "routing/learned_routing/training.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace halvex::learned_routing {
namespace {

// A row told apart from the others by its latency.
TrainingSample row(std::uint64_t latency_ms) {
  TrainingSample sample;
  sample.capability = "crypto.sign";
  sample.candidates = {"a", "b"};
  sample.features = std::vector<FeatureVector>(2, FeatureVector{});
  sample.latency_ms = latency_ms;
  return sample;
}

std::vector<std::uint64_t> latencies(const std::vector<TrainingSample>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& sample : rows) out.push_back(sample.latency_ms);
  return out;
}

TEST(TrainingBuffer, HandsRowsOutOldestFirstAndEmptiesItself) {
  TrainingBuffer buffer;
  for (std::uint64_t i = 1; i <= 3; ++i) buffer.push(row(i));
  EXPECT_EQ(buffer.size(), 3u);
  EXPECT_EQ(latencies(buffer.take_all()), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.take_all().empty());
}

TEST(TrainingBuffer, KeepsOnlyTheNewestTenThousandRows) {
  TrainingBuffer buffer;
  // Latencies run from 0 to 12344. The first 2345 rows are pushed out again, so index 0 must hold
  // latency 2345 and index 9999 latency 12344.
  for (std::uint64_t i = 0; i < kTrainingBufferCapacity + 2345; ++i) buffer.push(row(i));
  EXPECT_EQ(buffer.size(), kTrainingBufferCapacity);
  const auto rows = buffer.take_all();
  ASSERT_EQ(rows.size(), 10'000u);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].latency_ms, 2345 + i);
}

TEST(PendingTrainingRows, ALaterDecisionForThePairReplacesItsRow) {
  PendingTrainingRows pending;
  PendingTrainingRow first;
  first.chosen_idx = 0;
  PendingTrainingRow second;
  second.chosen_idx = 1;
  EXPECT_TRUE(pending.keep("crypto.sign", "b", first));
  EXPECT_TRUE(pending.keep("crypto.sign", "b", second));
  // The key is the exact pair: "crypto" does not share a row with "crypto.sign". Two rows remain
  // from three keeps because the second keep replaced the first.
  EXPECT_TRUE(pending.keep("crypto", "b", first));
  EXPECT_EQ(pending.size(), 2u);

  const auto taken = pending.take("crypto.sign", "b");
  ASSERT_TRUE(taken);
  // The index 1 shows that the later decision won. The row left after this take is the one for
  // "crypto".
  EXPECT_EQ(taken->chosen_idx, 1u);
  EXPECT_FALSE(pending.take("crypto.sign", "b")) << "a row completes once";
  EXPECT_FALSE(pending.take("crypto.sign", "a"));
  EXPECT_EQ(pending.size(), 1u);
}

TEST(PendingTrainingRows, NewPairsFindNoRoomPastTheBoundButKnownPairsAreStillReplaced) {
  PendingTrainingRows pending;
  for (std::size_t i = 0; i < kMaxPendingTrainingRows; ++i) {
    ASSERT_TRUE(pending.keep("c", std::to_string(i), {}));
  }
  EXPECT_FALSE(pending.keep("c", "one too many", {}));
  // The pair ("c", "7") was stored by the loop, so replacing it needs no new room and works even
  // when full.
  EXPECT_TRUE(pending.keep("c", "7", {}));
  EXPECT_EQ(pending.size(), kMaxPendingTrainingRows);
}

TEST(TrainingRows, CompletionAddsTheOutcomeToThePendingRow) {
  PendingTrainingRow pending;
  pending.capability = "ai.chat";
  pending.candidates = {"x", "y", "z"};
  pending.features = std::vector<FeatureVector>(3, FeatureVector{});
  pending.chosen_idx = 2;
  pending.l4_score = 0.43;
  const auto sample = complete_training_row(pending, true, 120, 1'700'000'000);
  EXPECT_EQ(sample.capability, "ai.chat");
  // pending is still intact here, so completing a row copies its candidates and features instead
  // of moving them out.
  EXPECT_EQ(sample.candidates, pending.candidates);
  EXPECT_EQ(sample.features, pending.features);
  EXPECT_EQ(sample.chosen_idx, 2u);
  EXPECT_EQ(sample.l4_score, 0.43);
  EXPECT_TRUE(sample.success);
  EXPECT_EQ(sample.latency_ms, 120u);
  EXPECT_EQ(sample.timestamp, 1'700'000'000);
  EXPECT_EQ(PendingTrainingRow{}.l4_score, 0.5) << "no record: the neutral l4 score";
}

// Rows of one second recorded on two loops merge in the order they were completed, not by
// buffer.
TEST(TrainingRows, MergedBuffersKeepTheCompletionOrderWithinOneSecond) {
  // All rows share one timestamp, so sorting by time alone could not restore their order. Even
  // rows go to buffer 1 and odd rows to buffer 0, so plain concatenation would start 1, 3, 5 and
  // fail.
  std::vector<std::vector<TrainingSample>> buffers(2);
  for (int i = 0; i < 12; ++i) {
    PendingTrainingRow pending;
    pending.capability = std::to_string(i);
    buffers[i % 2 == 0 ? 1 : 0].push_back(complete_training_row(pending, true, 1, 1'700'000'000));
  }
  const auto merged = merge_training_rows(std::move(buffers));
  std::vector<std::string> order;
  for (const auto& sample : merged) order.push_back(sample.capability);
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                             "11"}));
}

TEST(TrainingRows, JsonFormHasTheEightMembersInKeyOrder) {
  TrainingSample sample = row(42);
  sample.features[0][0] = 0.1f;
  // Infinity and the NaN score below have no JSON number, so both must come out as null.
  sample.features[1][1] = std::numeric_limits<float>::infinity();
  sample.chosen_idx = 1;
  sample.l4_score = 0.25;
  sample.timestamp = -5;
  sample.success = true;
  TrainingSample unscored = row(7);
  unscored.l4_score = std::nan("");

  const std::vector<TrainingSample> rows{sample, unscored};
  const auto value = TrainingSample::to_json_value(rows);
  ASSERT_EQ(value.size(), 2u);
  std::vector<std::string> keys;
  // Reads the members as they are stored, without the sorting that json::to_sorted_text does, so
  // the object itself must be built in key order.
  for (const auto& member : value[0].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"candidates", "capability", "chosen_idx", "features",
                                            "l4_score", "latency_ms", "success", "timestamp"}));

  // Holds ",0.0" once for each feature after the first, 35 times with 36 features. The second row
  // has 0.0 and null in front, so substr(4) cuts one four-character entry and leaves 34, which
  // again makes 36.
  std::string zeros;
  for (std::size_t k = 1; k < kFeatureDim; ++k) zeros += ",0.0";
  const std::string text = json::to_sorted_text(value[0]);
  EXPECT_EQ(text, R"({"candidates":["a","b"],"capability":"crypto.sign","chosen_idx":1,)"
                  R"("features":[[0.10000000149011612)" +
                      zeros + "],[0.0,null" + zeros.substr(4) +
                      R"(]],"l4_score":0.25,"latency_ms":42,"success":true,"timestamp":-5})");
  EXPECT_TRUE(value[1].as_object().at("l4_score").is_null());
}

// The method's result as the server answers it: every buffered row taken out once.
boost::json::object handle_training_data(TrainingBuffer& buffer) {
  // Taking the rows empties the buffer, so a second call answers with count 0. The local vector
  // keeps them alive while the result is built.
  const std::vector<TrainingSample> rows = buffer.take_all();
  return training_data_result(rows);
}

TEST(TrainingDataMethod, HandsOutTheBufferedRowsOnce) {
  TrainingBuffer buffer;
  buffer.push(row(1));
  buffer.push(row(2));

  const auto first = handle_training_data(buffer);
  EXPECT_EQ(first.at("count"), 2);
  EXPECT_EQ(first.at("feature_dim"), 36);
  ASSERT_EQ(first.at("rows").as_array().size(), 2u);
  EXPECT_EQ(first.at("rows").as_array()[0].as_object().at("latency_ms"), 1);
  EXPECT_EQ(first.at("rows").as_array()[1].as_object().at("latency_ms"), 2);
  EXPECT_EQ(json::to_sorted_text(first),
            json::to_sorted_text(boost::json::object{
                {"count", 2},
                {"feature_dim", 36},
                {"rows", TrainingSample::to_json_value(std::vector{row(1), row(2)})}}));

  // With no rows left the answer keeps its shape: feature_dim is still 36 and rows is an empty
  // array, not null.
  EXPECT_EQ(json::to_sorted_text(handle_training_data(buffer)),
            R"({"count":0,"feature_dim":36,"rows":[]})");
}

}  // namespace
}  // namespace halvex::learned_routing
