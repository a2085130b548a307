#pragma once

// The report of one connection's protocol metrics, copied from the living graph's record as it
// stands, with the error rate derived from its counts.

#include "graph/protocol_escalation/living_graph.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace halvex::protocol_escalation {

// error_count ÷ request_count; 0.0 before the first request.
double error_rate(const LivingGraphConnection& connection);

// {"connection": {"from", "protocol", "to"}, "history": {"escalation_attempts",
// "fallback_count"}, "metrics": {"avg_latency_us", "error_count", "error_rate",
// "max_latency_us", "p50_latency_us", "p95_latency_us", "p99_latency_us", "request_count",
// "total_latency_us"}}; none when the graph holds no connection for exactly this ordered pair.
std::optional<boost::json::object> connection_metrics(const LivingGraph& graph,
                                                      std::string_view from, std::string_view to);

}  // namespace halvex::protocol_escalation
