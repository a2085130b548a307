/*
 * Turns one connection's record in the living graph into a JSON report with link, history and
 * metrics sections. The engine's `get_metrics` forwards to the free function `connection_metrics`,
 * which looks the ordered pair up, derives the error rate and copies the other figures unchanged.
 */
#include "graph/protocol_escalation/connection_metrics.hpp"

#include "base/json/number.hpp"
#include "graph/protocol_escalation/escalation_engine.hpp"

namespace halvex::protocol_escalation {

namespace bj = boost::json;
using halvex::json::finite_or_null;

// The zero test keeps an unused connection from dividing by zero. The casts make the division
// floating-point, so 3 errors in 12 requests give 0.25.
double error_rate(const LivingGraphConnection& connection) {
  if (connection.request_count == 0) return 0.0;
  return static_cast<double>(connection.error_count) /
         static_cast<double>(connection.request_count);
}

std::optional<bj::object> connection_metrics(const LivingGraph& graph, std::string_view from,
                                             std::string_view to) {
  const auto connection = graph.get_connection(from, to);
  if (!connection) return std::nullopt;
  // Members in ascending key order, as every reply writes them.
  bj::object link;
  link["from"] = connection->from;
  link["protocol"] = mode_name(connection->mode);
  link["to"] = connection->to;

  bj::object metrics;
  // JSON has no notation for NaN or infinity, so the floating-point figures go through
  // `finite_or_null`.
  metrics["avg_latency_us"] = finite_or_null(connection->avg_latency_us);
  metrics["error_count"] = connection->error_count;
  metrics["error_rate"] = finite_or_null(error_rate(*connection));
  metrics["max_latency_us"] = connection->max_latency_us;
  metrics["p50_latency_us"] = connection->p50_latency_us;
  metrics["p95_latency_us"] = connection->p95_latency_us;
  metrics["p99_latency_us"] = connection->p99_latency_us;
  metrics["request_count"] = connection->request_count;
  metrics["total_latency_us"] = connection->total_latency_us;

  bj::object history;
  history["escalation_attempts"] = connection->escalation_attempts;
  history["fallback_count"] = connection->fallback_count;

  // The sections are moved in, so they must be complete by here; connection, history, metrics is
  // again ascending key order.
  bj::object report;
  report["connection"] = std::move(link);
  report["history"] = std::move(history);
  report["metrics"] = std::move(metrics);
  return report;
}

// Dereferences `living_graph_` unchecked, so the engine must have been built with a graph.
std::optional<bj::object> ProtocolEscalationEngine::get_metrics(std::string_view from,
                                                                std::string_view to) const {
  return connection_metrics(*living_graph_, from, to);
}

}  // namespace halvex::protocol_escalation
