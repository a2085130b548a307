/*
 * Turns living graph records into the JSON rows of the status and map replies. Each function walks
 * its span once, builds one object per record and moves it into an array of the same order and
 * length, with nothing filtered or merged. The functions keep no state and leave the records
 * unchanged, so a caller that wants a shorter reply passes a shorter span.
 */
#include "graph/protocol_escalation/connection_metrics.hpp"
#include "handlers/protocol/protocol_handlers.hpp"

#include "base/json/number.hpp"
#include "base/unicode_text.hpp"

#include <boost/json/object.hpp>

namespace halvex::protocol_handlers {

namespace bj = boost::json;
using halvex::json::finite_or_null;
using protocol_escalation::health_name;
using protocol_escalation::mode_name;

// Every row writes its members in ascending key order.

bj::array protocol_status_rows(
    std::span<const protocol_escalation::LivingGraphConnection> connections) {
  bj::array rows;
  rows.reserve(connections.size());
  for (const auto& connection : connections) {
    // Boost.JSON objects keep insertion order, so the order of these assignments is the order on
    // the wire. A new key belongs at its sorted place, not at the end.
    bj::object row;
    // JSON has no form for NaN or infinity, hence finite_or_null here and on the error rate.
    row["avg_latency_us"] = finite_or_null(connection.avg_latency_us);
    row["error_rate"] = finite_or_null(protocol_escalation::error_rate(connection));
    row["escalation_attempts"] = connection.escalation_attempts;
    row["fallback_count"] = connection.fallback_count;
    row["from"] = connection.from;
    row["p99_latency_us"] = connection.p99_latency_us;
    row["protocol"] = mode_name(connection.mode);
    row["requests"] = connection.request_count;
    row["to"] = connection.to;
    rows.emplace_back(std::move(row));
  }
  // An empty span gives an empty array, not null.
  return rows;
}

bj::array protocol_connection_rows(
    std::span<const protocol_escalation::LivingGraphConnection> connections) {
  bj::array rows;
  rows.reserve(connections.size());
  for (const auto& connection : connections) {
    bj::object row;
    row["errors"] = connection.error_count;
    row["escalation_attempts"] = connection.escalation_attempts;
    row["fallback_count"] = connection.fallback_count;
    row["from"] = connection.from;
    // The same average that the status rows call avg_latency_us.
    row["latency_us"] = finite_or_null(connection.avg_latency_us);
    row["protocol"] = mode_name(connection.mode);
    row["requests"] = connection.request_count;
    row["to"] = connection.to;
    rows.emplace_back(std::move(row));
  }
  return rows;
}

bj::array protocol_vantle_rows(std::span<const protocol_escalation::LivingGraphNode> nodes) {
  bj::array rows;
  rows.reserve(nodes.size());
  for (const auto& node : nodes) {
    // A node without capabilities still gets an array, an empty one.
    bj::array capabilities;
    for (const auto& capability : node.capabilities) capabilities.emplace_back(capability);
    bj::object row;
    row["capabilities"] = std::move(capabilities);
    row["current_mode"] = mode_name(node.current_mode);
    row["health"] = health_name(node.health);
    row["id"] = node.id;
    // Paths arrive as JSON text; one that is not UTF-8 after all is shown with U+FFFD.
    row["json_rpc_socket"] = base::utf8_lossy(node.json_rpc_socket.string());
    row["tarpc_available"] = node.tarpc_socket.has_value();
    // Null rather than a missing key, so that the row's shape is fixed: without a socket,
    // tarpc_available is false and this is null. Both branches are wrapped in bj::value to give
    // the conditional one type.
    row["tarpc_socket"] = node.tarpc_socket
                              ? bj::value(base::utf8_lossy(node.tarpc_socket->string()))
                              : bj::value(nullptr);
    rows.emplace_back(std::move(row));
  }
  return rows;
}

}  // namespace halvex::protocol_handlers
