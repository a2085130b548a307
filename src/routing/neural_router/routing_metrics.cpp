#include "routing/neural_router/routing_metrics.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/utilization.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/json/array.hpp>

#include <spdlog/spdlog.h>

#include <utility>

namespace halvex::neural_router {
namespace {}  // namespace

boost::json::object RoutingMetric::to_json_value() const {
  boost::json::object row;
  row["request_id"] = request_id.view();
  row["capability"] = capability.view();
  row["method"] = method.view();
  boost::json::array providers;
  providers.reserve(routed_through.size());
  for (const auto& provider : routed_through) providers.emplace_back(provider);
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

boost::asio::awaitable<void> log_metric(NeuralRouter& router, RoutingMetric metric) {
  base::module_logger(base::log_targets::kNeuralRouter)
      ->debug("📊 Metric logged: {} - {}ms", metric.method.view(), metric.latency_ms);
  router.update_metrics([&](std::vector<RoutingMetric>& metrics) {
    if (metrics.size() >= kMaxRoutingMetrics) {
      metrics.erase(
          metrics.begin(),
          metrics.begin() + static_cast<std::ptrdiff_t>(metrics.size() - kMaxRoutingMetrics + 1));
    }
    metrics.push_back(std::move(metric));
  });
  co_return;
}

boost::asio::awaitable<void> record_call_outcome(NeuralRouter& router, std::string capability,
                                                 std::string provider, bool success,
                                                 std::uint64_t latency_ms) {
  // One router lock at a time: the weights, then the pending decision, then the training rows.
  router.update_routing_weights([&](learned_routing::RoutingWeightStore& store) {
    store.record_outcome(capability, provider, success, latency_ms);
  });

  auto decision = router.update_pending_decisions(
      [&](PendingDecisions& pending) { return pending.take(capability, provider); });
  if (!decision) co_return;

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
