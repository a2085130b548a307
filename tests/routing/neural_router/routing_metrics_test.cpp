#include "routing/neural_router/routing_metrics.hpp"

#include "base/json/read.hpp"
#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/utilization.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/learned_selection.hpp"
#include "routing/neural_router/router.hpp"
#include "support/io_run.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace halvex::neural_router {
namespace {

namespace asio = boost::asio;

class RoutingMetrics : public ::testing::Test {
 protected:
  void outcome(const std::string& capability, const std::string& provider, bool success,
               std::uint64_t latency_ms) {
    test_support::run(
        io, as_done(record_call_outcome(*router, capability, provider, success, latency_ms)));
  }

  // Keeps a decision as learned selection does when it picks `chosen` among `candidates`.
  void decide(const std::string& capability, const std::vector<std::string>& candidates,
              std::size_t chosen, double l4_score) {
    PendingDecision decision;
    decision.capability = capability;
    decision.candidates = candidates;
    decision.features.resize(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) decision.features[i].fill(float(i) + 0.5f);
    decision.chosen_idx = chosen;
    decision.l4_score = l4_score;
    decision.started = std::chrono::steady_clock::now();
    router->update_pending_decisions([&](PendingDecisions& pending) {
      return pending.insert(capability, candidates[chosen], std::move(decision),
                            std::chrono::steady_clock::now());
    });
  }

  std::vector<learned_routing::TrainingSample> take_rows() {
    return router->update_training_rows(
        [](learned_routing::TrainingBuffer& rows) { return rows.take_all(); });
  }

  learned_routing::ProviderWeight weight(const std::string& capability,
                                         const std::string& provider) {
    return router->with_routing_weights([&](const learned_routing::RoutingWeightStore& store) {
      const auto* found = store.find(capability, provider);
      return found != nullptr ? *found : learned_routing::ProviderWeight{};
    });
  }

  // run() wants a value to hand back.
  static asio::awaitable<bool> as_done(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  asio::io_context io;
  std::shared_ptr<NeuralRouter> router =
      NeuralRouter::create("fam1", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
};

TEST_F(RoutingMetrics, MetricRowsAndTheirBound) {
  RoutingMetric failed;
  failed.request_id = "req-1";
  failed.capability = "crypto";
  failed.method = "crypto.sign";
  failed.routed_through = {"ferrox", "lyrion"};
  failed.latency_ms = 12;
  failed.success = false;
  failed.timestamp = base::UtcTime(std::chrono::seconds(1'700'000'000));
  failed.error = "boom";
  EXPECT_EQ(boost::json::value(failed.to_json_value()),
            json::read(R"({"request_id":"req-1","capability":"crypto","method":"crypto.sign",
                           "routed_through":["ferrox","lyrion"],"latency_ms":12,"success":false,
                           "timestamp":"2023-11-14T22:13:20Z","error":"boom"})")
                .value());
  RoutingMetric ok;
  EXPECT_TRUE(ok.to_json_value().at("error").is_null());

  // One more than the bound: the oldest leaves, order is kept.
  auto fill = [this]() -> asio::awaitable<bool> {
    for (std::size_t i = 0; i <= kMaxRoutingMetrics; ++i) {
      RoutingMetric metric;
      metric.request_id = std::to_string(i);
      co_await log_metric(*router, std::move(metric));
    }
    co_return true;
  };
  test_support::run(io, fill());
  router->with_metrics([](const std::vector<RoutingMetric>& metrics) {
    ASSERT_EQ(metrics.size(), kMaxRoutingMetrics);
    EXPECT_EQ(metrics.front().request_id, "1");
    EXPECT_EQ(metrics.back().request_id, std::to_string(kMaxRoutingMetrics));
  });
}

TEST_F(RoutingMetrics, OutcomesTeachTheWeightsWithOrWithoutADecision) {
  outcome("crypto", "ferrox", true, 100);
  auto learned = weight("crypto", "ferrox");
  EXPECT_EQ(learned.success_count, 1u);
  EXPECT_DOUBLE_EQ(learned.ewma_latency_ms, 0.3 * 100 + 0.7 * 50);

  for (int i = 0; i < 5; ++i) outcome("crypto", "ferrox", false, 7);
  learned = weight("crypto", "ferrox");
  EXPECT_EQ(learned.failure_count, 5u);
  EXPECT_EQ(learned.consecutive_failures, 5u);
  EXPECT_TRUE(learned.circuit_open);

  outcome("crypto", "ferrox", true, 10);
  EXPECT_FALSE(weight("crypto", "ferrox").circuit_open);
  // No selection was made for the pair, so nothing is left to train on.
  EXPECT_TRUE(take_rows().empty());
}

TEST_F(RoutingMetrics, AnOutcomeTurnsItsPendingDecisionIntoOneTrainingRow) {
  const std::vector<std::string> candidates{"ferrox", "ferrox-b"};
  decide("crypto", candidates, 1, 0.5);
  decide("crypto", candidates, 1, 0.75);  // replaces the decision before it
  decide("crypto", candidates, 0, 0.25);

  // Only the chosen provider's outcome finds the decision.
  const auto before = learned_routing::unix_seconds_now();
  outcome("crypto", "lyrion", true, 3);
  EXPECT_TRUE(take_rows().empty());
  outcome("crypto", "ferrox-b", false, 42);
  outcome("crypto", "ferrox-b", true, 5);  // the decision is gone: weights only

  const auto rows = take_rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows.front();
  EXPECT_EQ(row.capability, "crypto");
  EXPECT_EQ(row.candidates, candidates);
  ASSERT_EQ(row.features.size(), 2u);
  EXPECT_EQ(row.features[1][35], 1.5f);
  EXPECT_EQ(row.chosen_idx, 1u);
  EXPECT_DOUBLE_EQ(row.l4_score, 0.75);
  EXPECT_FALSE(row.success);
  EXPECT_EQ(row.latency_ms, 42u);
  EXPECT_GE(row.timestamp, before);
  EXPECT_LE(row.timestamp, learned_routing::unix_seconds_now());
  EXPECT_EQ(weight("crypto", "ferrox-b").failure_count, 1u);
  EXPECT_EQ(weight("crypto", "ferrox-b").success_count, 1u);

  // The other provider's decision waited under its own key.
  outcome("crypto", "ferrox", true, 1);
  const auto others = take_rows();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others.front().chosen_idx, 0u);
  EXPECT_TRUE(others.front().success);
}

TEST_F(RoutingMetrics, UtilizationReportsTheRoutersMethodMap) {
  auto report = test_support::run(io, utilization(*router));
  EXPECT_EQ(boost::json::value(report),
            json::read(R"({"tracked_methods":0,"total_calls":0,"max_calls_single_method":0,
                           "min_calls_single_method":0,"hot_methods":[]})")
                .value());

  router->update_utilization([](learned_routing::MethodCallMap& map) {
    learned_routing::record_method_call_at(map, "crypto.sign", 1000);
    learned_routing::record_method_call_at(map, "storage.get", 2000);
    learned_routing::record_method_call_at(map, "storage.get", 3000);
  });
  report = test_support::run(io, utilization(*router));
  EXPECT_EQ(report.at("tracked_methods"), 2);
  EXPECT_EQ(report.at("total_calls"), 3);
  EXPECT_EQ(report.at("hot_methods").at(0).at("method"), "storage.get");
  EXPECT_EQ(report.at("hot_methods").at(0).at("last_called_epoch_ms"), 3000);
}

}  // namespace
}  // namespace halvex::neural_router
