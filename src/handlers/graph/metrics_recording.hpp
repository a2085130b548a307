#pragma once

// The graph runs of this server file their records in the server's one execution metrics store.
// The executor sees only its recorder interface; this is the recorder that writes to the store.

#include "base/error_chain.hpp"
#include "graph/metrics/metrics_store.hpp"
#include "graph/neural_executor/metrics_recorder.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace halvex::graph_handlers {

class StoreMetricsRecorder final : public neural_executor::MetricsRecorder {
 public:
  explicit StoreMetricsRecorder(metrics::MetricsStore store) : store_(std::move(store)) {}

  base::Result<void> record_execution(std::string_view graph_name, std::uint64_t duration_ms,
                                      bool success,
                                      const std::map<std::string, std::string>& metadata) override;
  base::Result<void> record_node_execution(std::string_view graph_name, std::string_view node_id,
                                           std::uint64_t phase_started_ms,
                                           std::uint64_t duration_ms, bool success) override;

 private:
  metrics::MetricsStore store_;
};

// The server's metrics store, opened at its first use (at the handler's configured path, else
// the default one) on the blocking pool; a failed open is tried again at the next use.
boost::asio::awaitable<base::Result<metrics::MetricsStore>> shared_metrics_store(
    const GraphHandler& handler);

}  // namespace halvex::graph_handlers
