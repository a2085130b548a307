#include "routing/neural_router/routing_metrics.hpp"

#include "base/json/values.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/utilization.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/json/array.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace halvex::neural_router {
boost::json::object RoutingMetric::to_json_value() const {
  boost::json::object row;
  row["request_id"] = request_id.view();
  row["capability"] = capability.view();
  row["method"] = method.view();
  boost::json::array providers = json::text_array(routed_through);
  row["routed_through"] = std::move(providers);
  row["latency_ms"] = latency_ms;
  row["success"] = success;
  row["timestamp"] = base::to_rfc3339(timestamp);
  if (error) {
    row["error"] = *error;
  } else {
    row["error"] = nullptr;
  }
  return row;
}

namespace {

// The text cut to `limit` bytes; a text within it is kept as it is, shared with the caller's.
void keep_start(base::SharedText& text, std::size_t limit) {
  if (text.size() > limit) text = base::SharedText(base::utf8_prefix(text.view(), limit));
}
void keep_start(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  text.resize(base::utf8_prefix(text, limit).size());
  text.shrink_to_fit();
}

}  // namespace

void MetricLog::push(RoutingMetric metric) {
  keep_start(metric.request_id, kMaxMetricTextBytes);
  keep_start(metric.capability, kMaxMetricTextBytes);
  keep_start(metric.method, kMaxMetricTextBytes);
  if (metric.routed_through.size() > kMaxMetricProviders) {
    metric.routed_through.resize(kMaxMetricProviders);
    metric.routed_through.shrink_to_fit();
  }
  for (auto& provider : metric.routed_through) keep_start(provider, kMaxMetricTextBytes);
  if (metric.error) keep_start(*metric.error, kMaxMetricErrorBytes);
  if (rows_.size() >= kMaxRoutingMetrics) rows_.pop_front();
  rows_.push_back(std::move(metric));
}

std::vector<RoutingMetric> merged_metrics(const base::PerLoop<MetricLog>& logs) {
  // Each log is copied under its own lock, one at a time, then merged from the newest end:
  // the newest kMaxRoutingMetrics overall are among the newest kMaxRoutingMetrics of each log.
  std::vector<std::vector<RoutingMetric>> copies;
  copies.reserve(logs.copies());
  logs.for_each(
      [&](const MetricLog& log) { copies.emplace_back(log.rows().begin(), log.rows().end()); });
  if (copies.size() == 1) return std::move(copies.front());

  std::size_t total = 0;
  for (const auto& rows : copies) total += rows.size();
  std::vector<RoutingMetric> merged;
  merged.reserve(std::min(total, kMaxRoutingMetrics));
  std::vector<std::size_t> left(copies.size());  // rows of each log not yet taken
  for (std::size_t i = 0; i < copies.size(); ++i) left[i] = copies[i].size();
  while (merged.size() < kMaxRoutingMetrics) {
    // The log whose newest untaken row is the newest; on equal timestamps the later log, so
    // that in the oldest-first result the earlier log comes first.
    std::optional<std::size_t> newest;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      if (left[i] == 0) continue;
      if (!newest ||
          !(copies[i][left[i] - 1].timestamp < copies[*newest][left[*newest] - 1].timestamp)) {
        newest = i;
      }
    }
    if (!newest) break;
    merged.push_back(std::move(copies[*newest][--left[*newest]]));
  }
  std::reverse(merged.begin(), merged.end());
  return merged;
}

boost::asio::awaitable<void> log_metric(NeuralRouter& router, RoutingMetric metric) {
  base::module_logger(base::log_targets::kNeuralRouter)
      ->debug("📊 Metric logged: {} - {}ms", metric.method.view(), metric.latency_ms);
  router.update_metrics([&](MetricLog& log) { log.push(std::move(metric)); });
  co_return;
}

void record_call_outcome(NeuralRouter& router, std::string_view capability,
                         std::string_view provider, bool success, std::uint64_t latency_ms) {
  // One router lock at a time: the weights, then the pending decision, then the training rows.
  // The change reaches the file with the next batch; a batch grown large is written at once.
  const bool batch_full =
      router.update_routing_weights([&](learned_routing::RoutingWeightStore& store) {
        store.record_outcome(capability, provider, success, latency_ms);
        return store.pending_updates() >= kWeightBatchUpdates;
      });
  if (batch_full) router.request_weight_commit();

  auto decision = router.update_pending_decisions(
      [&](PendingDecisions& pending) { return pending.take(capability, provider); });
  if (!decision) return;

  auto row = learned_routing::complete_training_row(std::move(*decision), success, latency_ms,
                                                    learned_routing::unix_seconds_now());
  router.update_training_rows(
      [&](learned_routing::TrainingBuffer& rows) { rows.push(std::move(row)); });
}

boost::asio::awaitable<boost::json::object> utilization(const NeuralRouter& router) {
  co_return router.with_utilization([](const learned_routing::MethodCallMap& map) {
    return learned_routing::utilization_report(map);
  });
}

}  // namespace halvex::neural_router
