#pragma once

// What callers report after a routed call: one routing metric per call for the metrics view, and
// the call's outcome, which teaches the learned weights and completes the training row of a
// learned decision that waited for it. Also the utilization view of "neural_api.utilization".
//
// None of these operations fails: learned-routing bookkeeping must never cost a caller its call.

#include "base/asio/per_loop.hpp"
#include "base/shared_text.hpp"
#include "base/utc_time.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_router {

class NeuralRouter;

inline constexpr std::string_view kUtilizationMethod = "neural_api.utilization";

// The metric list keeps the newest this many records: every routed call adds one, and a server
// that runs for weeks must not grow without end for it.
inline constexpr std::size_t kMaxRoutingMetrics = 10'000;

// What one record keeps, so that a full list has a size known in advance whatever the requests
// carried: each of its texts (request id, capability, method, each provider's name) at most
// kMaxMetricTextBytes, at most kMaxMetricProviders providers (the first ones), and at most
// kMaxMetricErrorBytes of a failure's message, each cut at a character boundary. A failed lookup's
// message lists every registered capability and a name is what the client sent, either of them
// megabytes long. At most 3 * 256 + 8 * 256 + 512 = 3,328 bytes of text, about 4 KiB with the
// record around them: a full list stays within about 40 MiB per event loop.
inline constexpr std::size_t kMaxMetricTextBytes = 256;
inline constexpr std::size_t kMaxMetricProviders = 8;
inline constexpr std::size_t kMaxMetricErrorBytes = 512;

// One routed call in the routing log.
struct RoutingMetric {
  base::SharedText request_id;
  base::SharedText capability;
  base::SharedText method;
  std::vector<std::string> routed_through;  // the providers the call went through
  std::uint64_t latency_ms = 0;
  bool success = false;
  base::UtcTime timestamp{};
  std::optional<std::string> error;  // the failed call's message

  // One row of the metrics view: the members "request_id", "capability", "method",
  // "routed_through", "latency_ms", "success", "timestamp" (RFC 3339) and "error" (null when
  // absent), in this order.
  boost::json::object to_json_value() const;
};

// One event loop's newest metrics, oldest first, at most kMaxRoutingMetrics: the oldest leaves
// when a new one comes to a full log, in constant time.
class MetricLog {
 public:
  // Appends the metric cut to what a record keeps (above).
  void push(RoutingMetric metric);
  const std::deque<RoutingMetric>& rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }

 private:
  std::deque<RoutingMetric> rows_;
};

// The newest kMaxRoutingMetrics metrics of every loop's log, oldest first: in timestamp order
// across logs, each log's own order kept, equal timestamps in the order of the logs.
std::vector<RoutingMetric> merged_metrics(const base::PerLoop<MetricLog>& logs);

// Appends one metric to the router's list, the oldest leaving once kMaxRoutingMetrics are kept.
boost::asio::awaitable<void> log_metric(NeuralRouter& router, RoutingMetric metric);

// Learns from one forwarded call: updates the (capability, provider) weight and, when learned
// selection left a decision pending for that pair, turns it into a training row. `capability` and
// `provider` must be the texts the selection used, or no pending decision is found. It only
// updates this loop's copies and takes the weights lock once, so it is a plain call that never
// waits.
void record_call_outcome(NeuralRouter& router, std::string_view capability,
                         std::string_view provider, bool success, std::uint64_t latency_ms);

// The answer of "neural_api.utilization": {"tracked_methods", "total_calls",
// "max_calls_single_method", "min_calls_single_method", "hot_methods"}.
boost::asio::awaitable<boost::json::object> utilization(const NeuralRouter& router);

}  // namespace halvex::neural_router
