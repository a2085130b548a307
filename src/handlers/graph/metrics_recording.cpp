/*
 * Passes the results of graph and node executions to a metrics store and opens the shared store
 * away from the event loop. The recorder returns the store's own result, so a failed write reaches
 * its caller.
 */
#include "handlers/graph/metrics_recording.hpp"

#include "base/asio/blocking.hpp"
#include "handlers/graph/graph_helpers.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace halvex::graph_handlers {

base::Result<void> StoreMetricsRecorder::record_execution(
    std::string_view graph_name, std::uint64_t duration_ms, bool success,
    const std::map<std::string, std::string>& metadata) {
  metrics::ExecutionOutcome outcome;
  outcome.success = success;
  for (const auto& [key, value] : metadata) outcome.metadata[key] = value;
  return store_.record_execution(graph_name, outcome, duration_ms);
}

base::Result<void> StoreMetricsRecorder::record_node_execution(std::string_view graph_name,
                                                               std::string_view node_id,
                                                               std::uint64_t phase_started_ms,
                                                               std::uint64_t duration_ms,
                                                               bool success) {
  // The store takes a signed start time, so larger values are capped first: 2^63 becomes 2^63 - 1,
  // where a plain cast would turn it negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto phase_started = static_cast<std::int64_t>(std::min(phase_started_ms, kMax));
  return store_.record_node_execution(graph_name, node_id, phase_started, duration_ms, success);
}

boost::asio::awaitable<base::Result<metrics::MetricsStore>> shared_metrics_store(
    const GraphHandler& handler) {
  // Resolving the default path may create the data directory, and opening touches the file:
  // both stay off the event loop.
  auto open = [store = handler.metrics_store, configured = handler.metrics_path] {
    return store->get(metrics_db_path(configured));
  };
  // The lambda carries its own copies of the store pointer and the configured path, so the work on
  // the pool does not reach back through the handler reference.
  co_return co_await base::on_blocking_pool(std::move(open));
}

}  // namespace halvex::graph_handlers
