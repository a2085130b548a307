/*
 * Checks the health report on learned routing, which joins routing records, breakers, shadow
 * counters, the perceptron and the number of buffered training rows. handle_weight_health gathers
 * these into a WeightHealthReading, and weight_health_report builds the JSON from that reading
 * alone. Tests prepare records either by writing fields through entry and add, or through
 * record_outcome_at, which can also open the breaker. Expected texts are compared in sorted form,
 * so member order does not matter.
 */
#include "routing/learned_routing/weight_health.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "base/utc_time.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace halvex::learned_routing {
namespace {

using namespace std::chrono_literals;

base::UtcTime at(std::string_view text) { return base::parse_rfc3339(text).value(); }

// A record with `successes` + `failures` outcomes and its breaker as given.
void add(RoutingWeightStore& store, std::string_view capability, std::string_view provider,
         std::uint64_t successes, std::uint64_t failures) {
  // entry creates the record when the pair is new. The counts are assigned, not added, and the
  // breaker is left alone, so many failures set this way do not open it.
  auto& weight = store.entry(capability, provider);
  weight.success_count = successes;
  weight.failure_count = failures;
}

// The report as the server builds it: everything read from the store, the perceptron (when there
// is one) and the training buffer.
boost::json::object handle_weight_health(const RoutingWeightStore& store,
                                         ShadowRoutingCounts shadow,
                                         const RoutingPerceptron* perceptron,
                                         const TrainingBuffer& training) {
  WeightHealthReading reading;
  reading.records = snapshot_routing_weights(store);
  reading.summary = summarize_routing_weights(store.weights());
  reading.shadow = shadow;
  reading.persistent = store.has_file();
  // Without a perceptron the reading's member stays unset, and the report then shows null instead
  // of zero figures.
  if (perceptron != nullptr) reading.perceptron = PerceptronReading::of(*perceptron);
  // Only the size is read. The report must not drain rows that are still waiting to be handed out.
  reading.training_rows = training.size();
  return weight_health_report(reading);
}

TEST(RoutingWeightSummary, CountsRecordsOutcomesBreakersAndDistinctNames) {
  auto store = RoutingWeightStore::in_memory();
  EXPECT_EQ(summarize_routing_weights(store.weights()), RoutingWeightStats{});
  add(store, "crypto.sign", "ferrox", 3, 1);
  add(store, "crypto.verify", "ferrox", 0, 0);
  add(store, "crypto.sign", "beardog", 10, 2);
  // A record without outcomes still counts as an entry and brings in a provider and a capability
  // of its own.
  store.entry("storage.put", "corlath").circuit_open = true;

  const auto stats = summarize_routing_weights(store.weights());
  EXPECT_EQ(stats.entries, 4u);
  // Successes and failures both count: 4 + 0 + 12 + 0 is 16. ferrox appears in two records and
  // crypto.sign in two, so four entries give three distinct names on either side.
  EXPECT_EQ(stats.total_dispatches, 16u);
  EXPECT_EQ(stats.circuit_open, 1u);
  EXPECT_EQ(stats.unique_providers, 3u);
  EXPECT_EQ(stats.unique_capabilities, 3u);
  EXPECT_EQ(json::to_sorted_text(stats.to_json_value()),
            R"({"circuit_open":1,"entries":4,"total_dispatches":16,"unique_capabilities":3,)"
            R"("unique_providers":3})");
}

TEST(WeightHealth, AFreshServerIsHealthyWithZeroFigures) {
  const auto store = RoutingWeightStore::in_memory();
  const RoutingPerceptron perceptron;
  const TrainingBuffer training;
  // With zero dispatches the divergence must read 0.0 although there is nothing to divide by, and
  // an empty store counts as healthy.
  const auto report = handle_weight_health(store, {}, &perceptron, training);
  EXPECT_EQ(
      json::to_sorted_text(report),
      R"({"convergence":{"cold":0,"converging":0,"total_providers":0},"healthy":true,)"
      R"("open_circuits":[],"perceptron":{"disagreements":0,"divergence_pct":0.0,)"
      R"("phase":"Shadow","remote_infer":false,"total_dispatches":0},"persistent":false,)"
      R"("shadow_routing":{"disagreements":0,"divergence_pct":0.0,"limit":1000,"phase":"active",)"
      R"("total_dispatches":0},"summary":{"circuit_open":0,"entries":0,"total_dispatches":0,)"
      R"("unique_capabilities":0,"unique_providers":0},"training_data_buffered":0})");
}

TEST(WeightHealth, NineOutcomesAreColdAndTenAreConverging) {
  auto store = RoutingWeightStore::in_memory();
  // The sum of outcomes decides, not the share of successes: 5 + 4 is 9 and cold, 9 + 1 is 10 and
  // converging. The record with 40 shows that there is no further stage above.
  add(store, "ai.chat", "nine", 5, 4);
  add(store, "ai.chat", "ten", 9, 1);
  add(store, "ai.embed", "many", 40, 0);
  const auto report = handle_weight_health(store, {}, nullptr, TrainingBuffer{});
  EXPECT_EQ(json::to_sorted_text(report.at("convergence")),
            R"({"cold":1,"converging":2,"total_providers":3})");
  EXPECT_TRUE(report.at("perceptron").is_null()) << "a router without a perceptron";
}

TEST(WeightHealth, AnOpenBreakerIsListedAndMakesTheStoreUnhealthyEvenAfterItsWindow) {
  auto store = RoutingWeightStore::in_memory();
  const auto tripped = at("2024-01-02T03:04:05.120Z");
  // Five failures in a row open the breaker, and the time passed in becomes opened_at in the
  // report.
  for (int i = 0; i < 5; ++i) store.record_outcome_at("storage.put", "corlath", false, 10, tripped);
  // Long past the window: the choice considers it again, but the breaker still reads open.
  ASSERT_TRUE(
      store.best_provider_at("storage.put", std::vector<std::string>{"corlath"}, tripped + 40s));
  // Setting the flag directly leaves the opening time and the failure count untouched, so this row
  // reports null and 0.
  store.entry("storage.get", "corlath").circuit_open = true;  // hand-made: no time

  const auto report = handle_weight_health(store, {}, nullptr, TrainingBuffer{});
  EXPECT_EQ(report.at("healthy"), false);
  const auto& open = report.at("open_circuits").as_array();
  ASSERT_EQ(open.size(), 2u);
  std::vector<std::string> rows;
  for (const auto& row : open) rows.push_back(json::to_sorted_text(row));
  // Sorted because the test does not rely on the order of open_circuits. "storage.get" then comes
  // before "storage.put".
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows[0], R"({"capability":"storage.get","consecutive_failures":0,"opened_at":null,)"
                     R"("provider":"corlath"})");
  EXPECT_EQ(rows[1], R"({"capability":"storage.put","consecutive_failures":5,)"
                     R"("opened_at":"2024-01-02T03:04:05.120Z","provider":"corlath"})");
  EXPECT_EQ(report.at("summary").as_object().at("circuit_open"), 2);
}

TEST(WeightHealth, ShadowFiguresComeFromTheCountersAsRead) {
  struct Case {
    ShadowRoutingCounts shadow;
    const char* expected;
  };
  // The phase changes at the limit itself: 999 is still active and 1000 is complete. Counters past
  // the limit are reported in full, so 1000 of 4000 gives 25.0 and is not capped at 1000
  // dispatches.
  const Case cases[] = {
      {{999, 333},
       R"({"disagreements":333,"divergence_pct":33.33333333333333,"limit":1000,)"
       R"("phase":"active","total_dispatches":999})"},
      {{1000, 0},
       R"({"disagreements":0,"divergence_pct":0.0,"limit":1000,"phase":"complete",)"
       R"("total_dispatches":1000})"},
      {{4000, 1000},
       R"({"disagreements":1000,"divergence_pct":25.0,"limit":1000,"phase":"complete",)"
       R"("total_dispatches":4000})"},
  };
  const auto store = RoutingWeightStore::in_memory();
  for (const auto& c : cases) {
    const auto report = handle_weight_health(store, c.shadow, nullptr, TrainingBuffer{});
    EXPECT_EQ(json::to_sorted_text(report.at("shadow_routing")), c.expected);
  }
}

TEST(WeightHealth, ReportsThePerceptronTheStoreFileAndTheBufferedRows) {
  test_support::TempDir dir;
  const auto store = RoutingWeightStore::load(dir.path() / kRoutingWeightsFileName);
  // The test writes no file before loading, so has_file is about the store having a path to keep
  // its records in, not about earlier contents.
  ASSERT_TRUE(store.has_file());
  RoutingPerceptron perceptron;
  // The report turns this endpoint into a plain true and does not show the path.
  perceptron.remote_infer = dir.file("scorer.sock");
  FeatureVector unknown{};
  unknown[kLatencyFeature] = 0.5f;
  FeatureVector slow{};
  slow[kLatencyFeature] = 1.0f;
  const std::vector<FeatureVector> features{slow, unknown};
  // The perceptron prefers index 1, with latency feature 0.5, over index 0 with 1.0. Router picks
  // 1, 0, 1, 1 therefore differ from it once in four calls, which is the 25.0 percent expected
  // below.
  for (std::size_t router_pick : {1, 0, 1, 1})
    perceptron.shadow_select(router_pick, features, "ai");
  TrainingBuffer training;
  // Rows with default contents are enough, since the report uses only their number.
  for (int i = 0; i < 3; ++i) training.push(TrainingSample{});

  const auto report = handle_weight_health(store, {}, &perceptron, training);
  EXPECT_EQ(report.at("persistent"), true);
  EXPECT_EQ(json::to_sorted_text(report.at("perceptron")),
            R"({"disagreements":1,"divergence_pct":25.0,"phase":"Shadow","remote_infer":true,)"
            R"("total_dispatches":4})");
  EXPECT_EQ(report.at("training_data_buffered"), 3);
}

}  // namespace
}  // namespace halvex::learned_routing
