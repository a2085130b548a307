/*
 * Checks what the router records about finished calls and how those records are read back. A
 * routing decision waits under its capability and chosen provider until record_call_outcome
 * reports that pair; the outcome updates the provider's weight and, if a decision was waiting,
 * turns it into one training row. Metrics and method counts are logged beside this. With several
 * event loops, a router holds a copy of these records per loop and readers merge them, so the
 * tests place work on chosen loops. The last test follows the weights to their file, which they
 * reach in batches.
 */
#include "routing/neural_router/routing_metrics.hpp"

#include "base/asio/event_loops.hpp"
#include "base/asio/per_loop.hpp"
#include "base/json/read.hpp"
#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/utilization.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/learned_selection.hpp"
#include "routing/neural_router/router.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_router {
namespace {

namespace asio = boost::asio;

// Each test gets a new fixture, and with it a router whose weights and records are empty. The
// router has no perceptron, so the tests put pending decisions in by hand through decide().
class RoutingMetrics : public ::testing::Test {
 protected:
  void outcome(const std::string& capability, const std::string& provider, bool success,
               std::uint64_t latency_ms) {
    record_call_outcome(*router, capability, provider, success, latency_ms);
  }

  // Keeps a decision as learned selection does when it picks `chosen` among `candidates`.
  void decide(const std::string& capability, const std::vector<std::string>& candidates,
              std::size_t chosen, double l4_score) {
    PendingDecision decision;
    decision.capability = capability;
    decision.candidates = candidates;
    decision.features.resize(candidates.size());
    // Gives each candidate its own feature value, 0.5 for the first and 1.5 for the second, so a
    // row whose features were swapped or lost can be told apart.
    for (std::size_t i = 0; i < candidates.size(); ++i) decision.features[i].fill(float(i) + 0.5f);
    decision.chosen_idx = chosen;
    decision.l4_score = l4_score;
    decision.started = std::chrono::steady_clock::now();
    // The key is the capability with the chosen provider, not the whole candidate list. Two
    // decisions among the same candidates therefore wait side by side if they chose differently,
    // and the later replaces the earlier if they chose alike.
    router->update_pending_decisions([&](PendingDecisions& pending) {
      return pending.insert(capability, candidates[chosen], std::move(decision),
                            std::chrono::steady_clock::now());
    });
  }

  // Taking the rows also empties the buffer, so each call returns what was added since the one
  // before.
  std::vector<learned_routing::TrainingSample> take_rows() {
    return router->update_training_rows(
        [](learned_routing::TrainingBuffer& rows) { return rows.take_all(); });
  }

  learned_routing::ProviderWeight weight(const std::string& capability,
                                         const std::string& provider) {
    // The weight is copied out inside the callback, so no pointer into the store leaves it. A pair
    // without a weight comes back default-constructed, and a caller can't tell it from an
    // untouched one.
    return router->with_routing_weights([&](const learned_routing::RoutingWeightStore& store) {
      const auto* found = store.find(capability, provider);
      return found != nullptr ? *found : learned_routing::ProviderWeight{};
    });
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
  // Compared as parsed JSON, so key order and spacing do not matter. 1,700,000,000 seconds after
  // the epoch is the time 2023-11-14T22:13:20Z in the text.
  EXPECT_EQ(boost::json::value(failed.to_json_value()),
            json::read(R"({"request_id":"req-1","capability":"crypto","method":"crypto.sign",
                           "routed_through":["ferrox","lyrion"],"latency_ms":12,"success":false,
                           "timestamp":"2023-11-14T22:13:20Z","error":"boom"})")
                .value());
  RoutingMetric ok;
  // The key has to be present with a null value when there was no error; at() would throw if it
  // were left out.
  EXPECT_TRUE(ok.to_json_value().at("error").is_null());

  // One more than the bound: the oldest leaves, order is kept.
  auto fill = [this]() -> asio::awaitable<bool> {
    // The loop includes its upper bound, so it logs ids 0 to kMaxRoutingMetrics, one row too many.
    // Id 0 must drop out, leaving "1" in front and the last id at the back.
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
  // The new latency counts for 0.3 and the old average for 0.7. The average starts at 50, so a
  // first call of 100 ms gives 30 + 35 = 65.
  EXPECT_DOUBLE_EQ(learned.ewma_latency_ms, 0.3 * 100 + 0.7 * 50);

  // Five failures in a row open the circuit. The success recorded before them still counts in
  // success_count but does not soften the run of failures.
  for (int i = 0; i < 5; ++i) outcome("crypto", "ferrox", false, 7);
  learned = weight("crypto", "ferrox");
  EXPECT_EQ(learned.failure_count, 5u);
  EXPECT_EQ(learned.consecutive_failures, 5u);
  EXPECT_TRUE(learned.circuit_open);

  // A single success closes the circuit again, however many failures opened it.
  outcome("crypto", "ferrox", true, 10);
  EXPECT_FALSE(weight("crypto", "ferrox").circuit_open);
  // No selection was made for the pair, so nothing is left to train on.
  EXPECT_TRUE(take_rows().empty());
}

TEST_F(RoutingMetrics, AnOutcomeTurnsItsPendingDecisionIntoOneTrainingRow) {
  const std::vector<std::string> candidates{"ferrox", "ferrox-b"};
  // Two decisions choose ferrox-b and one chooses ferrox, so two are left waiting: ferrox-b with
  // score 0.75 and ferrox with 0.25.
  decide("crypto", candidates, 1, 0.5);
  decide("crypto", candidates, 1, 0.75);  // replaces the decision before it
  decide("crypto", candidates, 0, 0.25);

  // Only the chosen provider's outcome finds the decision.
  const auto before = learned_routing::unix_seconds_now();
  // Lyrion was not chosen in any decision, so its outcome must leave both waiting decisions alone
  // and produce no row.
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
  // Candidate 1 was filled with 1 + 0.5, and reading a late element shows that the array came
  // through beyond its first values.
  EXPECT_EQ(row.features[1][35], 1.5f);
  EXPECT_EQ(row.chosen_idx, 1u);
  // 0.75 is the score of the second decision; 0.5 here would mean the first had not been replaced.
  EXPECT_DOUBLE_EQ(row.l4_score, 0.75);
  // Failure and 42 ms belong to the first ferrox-b outcome. The later success with 5 ms came after
  // the decision was used up and must not overwrite the row.
  EXPECT_FALSE(row.success);
  EXPECT_EQ(row.latency_ms, 42u);
  // The row is stamped when the outcome is recorded, so its time lies between the reading taken
  // before and one taken now.
  EXPECT_GE(row.timestamp, before);
  EXPECT_LE(row.timestamp, learned_routing::unix_seconds_now());
  // Both ferrox-b outcomes reached the weights, one failure and one success, although only the
  // first made a training row.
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
  // With no calls yet the report still has every field, with zeros and an empty list, so a reader
  // need not handle missing keys.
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
  // One call of crypto.sign and two of storage.get make 3. Storage.get leads the hot methods with
  // its two calls and shows the later of its two times, 3000.
  EXPECT_EQ(report.at("total_calls"), 3);
  EXPECT_EQ(report.at("hot_methods").at(0).at("method"), "storage.get");
  EXPECT_EQ(report.at("hot_methods").at(0).at("last_called_epoch_ms"), 3000);
}

RoutingMetric metric_at(std::string id, std::int64_t second) {
  RoutingMetric metric;
  metric.request_id = base::SharedText(std::move(id));
  metric.timestamp = base::UtcTime(std::chrono::seconds(second));
  return metric;
}

std::vector<std::string> request_ids(const std::vector<RoutingMetric>& metrics) {
  std::vector<std::string> ids;
  for (const auto& metric : metrics) ids.push_back(metric.request_id.str());
  return ids;
}

// Fills copy i of `logs` with `per_copy[i]`, oldest first.
void fill(base::PerLoop<MetricLog>& logs, std::vector<std::vector<RoutingMetric>> per_copy) {
  std::size_t index = 0;
  // Copies are visited in index order, so per_copy needs a list for every copy, empty ones
  // included. It is taken by value, which lets the rows be moved out.
  logs.for_each_mutable([&](MetricLog& log) {
    for (auto& metric : per_copy[index]) log.push(std::move(metric));
    ++index;
  });
}

TEST(MergedMetrics, TheNewestOfEveryLoopInTimeOrder) {
  // Two full logs interleaved in time: the newest 10,000 overall are the later half of each.
  base::PerLoop<MetricLog> full(2);
  std::vector<std::vector<RoutingMetric>> rows(2);
  // Each log gets three rows more than it can hold, so each has already dropped its own oldest
  // before the merge. Copy 0 takes the even seconds and copy 1 the odd ones, so neighbours in time
  // come from different logs.
  for (std::size_t i = 0; i < kMaxRoutingMetrics + 3; ++i) {
    for (std::size_t copy = 0; copy < 2; ++copy) {
      const auto second = static_cast<std::int64_t>(2 * i + copy);
      rows[copy].push_back(metric_at(std::to_string(second), second));
    }
  }
  fill(full, std::move(rows));
  const auto merged = merged_metrics(full);
  ASSERT_EQ(merged.size(), kMaxRoutingMetrics);
  // The rows cover the seconds 0 to 20005, and the newest 10,000 of them begin at 2 * 10003 -
  // 10000 = 10006. From there each merged row must be exactly one second after the last.
  const auto first_kept =
      static_cast<std::int64_t>(2 * (kMaxRoutingMetrics + 3) - kMaxRoutingMetrics);
  for (std::size_t i = 0; i < merged.size(); ++i) {
    ASSERT_EQ(merged[i].timestamp,
              base::UtcTime(std::chrono::seconds(first_kept + static_cast<std::int64_t>(i))))
        << i;
  }

  // Fewer than the bound: all of them; equal times keep the earlier loop first, and a loop's
  // own order is kept.
  base::PerLoop<MetricLog> small(3);
  // Rows a and c tie at 5, and a goes first because its loop does. Then come d at 6, b at 7 and e
  // at 9. The empty middle log must add nothing and not upset the order.
  fill(small, {{metric_at("a", 5), metric_at("b", 7)},
               {},
               {metric_at("c", 5), metric_at("d", 6), metric_at("e", 9)}});
  EXPECT_EQ(request_ids(merged_metrics(small)),
            (std::vector<std::string>{"a", "c", "d", "b", "e"}));
}

// A router made while two event loops run keeps a copy per loop; each task below runs on the loop
// it names, as a connection's call would.
TEST(RouterOnTwoLoops, EveryReaderSeesTheCallsOfBothLoops) {
  // The loops have to be running before the router is created, because that is when it gets a copy
  // for each of them.
  base::EventLoops loops(2);
  ASSERT_EQ(base::loop_count(), 2u);
  auto router =
      NeuralRouter::create("fam1", learned_routing::RoutingWeightStore::in_memory(), std::nullopt);
  auto on_loop = [&](std::size_t index, auto task) {
    // Waiting on the future makes each task finish before the next one starts, even on another
    // loop, and rethrows what the task threw. It must be called from off the loops: a loop that
    // waited for its own task would block for good.
    asio::co_spawn(loops.at(index), std::move(task), asio::use_future).get();
  };
  const std::vector<std::string> candidates{"ferrox", "ferrox-b"};
  auto decide_and_finish = [&](std::size_t chosen, bool finish) {
    // The returned lambda runs after this call has ended, so chosen and finish are captured by
    // value; router and candidates belong to the test and outlive it.
    return [&, chosen, finish]() -> asio::awaitable<void> {
      PendingDecision decision;
      decision.capability = "crypto";
      decision.candidates = candidates;
      decision.features.resize(candidates.size());
      decision.chosen_idx = chosen;
      decision.started = std::chrono::steady_clock::now();
      router->update_pending_decisions([&](PendingDecisions& pending) {
        return pending.insert("crypto", candidates[chosen], std::move(decision),
                              std::chrono::steady_clock::now());
      });
      // Runs on the same loop as the insertion, so the outcome meets the decision in that loop's
      // copy.
      if (finish) record_call_outcome(*router, "crypto", candidates[chosen], true, 4);
      co_return;
    };
  };

  on_loop(0, [&]() -> asio::awaitable<void> {
    router->update_utilization([](learned_routing::MethodCallMap& map) {
      learned_routing::record_method_call_at(map, "crypto.sign", 1000);
    });
    co_await log_metric(*router, metric_at("first", 10));
    co_await log_metric(*router, metric_at("third", 30));
  });
  on_loop(1, [&]() -> asio::awaitable<void> {
    router->update_utilization([](learned_routing::MethodCallMap& map) {
      learned_routing::record_method_call_at(map, "crypto.sign", 3000);
      learned_routing::record_method_call_at(map, "storage.get", 2000);
    });
    // The time 20 falls between the two rows logged on loop 0, so a reader that merely joined the
    // copies end to end would give the wrong order.
    co_await log_metric(*router, metric_at("second", 20));
  });
  on_loop(0, decide_and_finish(0, true));
  on_loop(1, decide_and_finish(1, true));
  on_loop(1, decide_and_finish(0, false));  // its outcome never comes

  // The copies are apart: code off the loops updates the first one only.
  router->update_utilization(
      [](const learned_routing::MethodCallMap& map) { EXPECT_EQ(map.size(), 1u); });

  asio::io_context io;
  // The report adds up both copies: crypto.sign was called once on each loop, which makes 2, and
  // storage.get once, for 3 calls over 2 methods. The last call time of crypto.sign is the later
  // one, 3000 from loop 1.
  const auto report = test_support::run(io, utilization(*router));
  EXPECT_EQ(report.at("tracked_methods"), 2);
  EXPECT_EQ(report.at("total_calls"), 3);
  EXPECT_EQ(report.at("max_calls_single_method"), 2);
  EXPECT_EQ(report.at("hot_methods").at(0).at("method"), "crypto.sign");
  EXPECT_EQ(report.at("hot_methods").at(0).at("last_called_epoch_ms"), 3000);

  router->with_metrics([](const std::vector<RoutingMetric>& metrics) {
    EXPECT_EQ(request_ids(metrics), (std::vector<std::string>{"first", "second", "third"}));
  });
  // Yields 0 if the ferrox decision is missing, so a result of 1 says both that it is there and
  // that the two finished decisions are gone.
  EXPECT_EQ(router->with_pending_decisions([](const PendingDecisions& pending) {
    return pending.find("crypto", "ferrox") != nullptr ? pending.size() : 0;
  }),
            1u);

  // Counting and viewing leave the rows in place; it is take_training_rows below that empties the
  // copies of both loops.
  EXPECT_EQ(router->training_row_count(), 2u);
  EXPECT_EQ(router->with_training_rows(
                [](const learned_routing::TrainingBuffer& rows) { return rows.size(); }),
            2u);
  const auto rows = router->take_training_rows();
  ASSERT_EQ(rows.size(), 2u);
  // Loop 0 finished the choice of candidate 0 and loop 1 that of candidate 1. The test asks only
  // that they differ, so it does not depend on which loop's row comes first.
  EXPECT_NE(rows[0].chosen_idx, rows[1].chosen_idx) << "one row from each loop";
  EXPECT_EQ(router->training_row_count(), 0u);
}

TEST(RouterWeights, OutcomesAreSeenAtOnceAndReachTheFileInBatches) {
  test_support::TempDir dir;
  const std::string path = dir.file("routing_weights.redb");
  asio::io_context io;
  auto router =
      NeuralRouter::create("fam1", learned_routing::RoutingWeightStore::load(path), std::nullopt);
  auto outcome = [&](const std::string& provider, bool success) {
    // The lambda is a temporary, but it lives until the end of the full expression, and run() does
    // not return before the coroutine has finished with its captures.
    test_support::run(io, [&]() -> asio::awaitable<bool> {
      record_call_outcome(*router, "crypto", provider, success, 9);
      co_return true;
    }());
  };
  auto commits = [&] {
    return router->with_routing_weights([](const auto& store) { return store.commit_count(); });
  };
  const std::vector<std::string> candidates{"ferrox", "ferrox-b"};
  auto best = [&] {
    return router->with_routing_weights(
        [&](const auto& store) { return store.best_provider("crypto", candidates); });
  };

  // The breaker trips in memory: selection turns away before anything is written.
  EXPECT_EQ(best(), "ferrox");
  for (int i = 0; i < 5; ++i) outcome("ferrox", false);
  EXPECT_EQ(best(), "ferrox-b");
  // Five waiting updates are far below the batch size, so nothing has been committed although
  // selection has already changed.
  EXPECT_EQ(commits(), 0u);

  // The thousandth waiting update hands its batch to the blocking pool; the next commit is
  // queued behind it there, so once that one is awaited both are in.
  for (std::size_t i = 5; i < kWeightBatchUpdates; ++i) outcome("ferrox-b", true);
  // This update comes after the full batch and waits in memory, so the explicit commit has
  // something of its own to write.
  outcome("ferrox", true);
  test_support::run(io, [&]() -> asio::awaitable<bool> {
    co_await commit_routing_weights(router);
    co_return true;
  }());
  // One commit is the full batch and the other the explicit one. No dirty pairs may remain, or the
  // file would lag behind the snapshot taken next.
  EXPECT_EQ(commits(), 2u);
  EXPECT_EQ(router->with_routing_weights([](const auto& store) { return store.dirty_pairs(); }),
            0u);
  const auto before = router->with_routing_weights(
      [](const auto& store) { return learned_routing::snapshot_routing_weights(store); });
  // The router is let go before its file is loaded again, so the weights compared below come from
  // the disk and not from the live store.
  router.reset();

  const auto store = learned_routing::RoutingWeightStore::load(path);
  ASSERT_EQ(store.size(), 2u);
  for (const auto& record : before) {
    const auto* loaded = store.find(record.capability, record.provider);
    ASSERT_NE(loaded, nullptr) << record.provider;
    EXPECT_EQ(*loaded, record);
  }
  // Counts every ferrox-b success, which shows that updates gathered in memory reach the file in
  // full and not just as the latest one.
  EXPECT_EQ(store.find("crypto", "ferrox-b")->success_count, kWeightBatchUpdates - 5);
}

}  // namespace
}  // namespace halvex::neural_router
