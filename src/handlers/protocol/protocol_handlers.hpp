#pragma once

// What the protocol handlers share: the server's escalation engine, through which they reach the
// server's living graph. The methods register vantles and connections, feed request outcomes,
// escalate and fall back connections, read status, metrics and the protocol map, and start and
// stop the monitoring loop.

#include "base/error_chain.hpp"
#include "graph/protocol_escalation/escalation_engine.hpp"
#include "graph/protocol_escalation/living_graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <span>

namespace halvex::protocol_handlers {

struct ProtocolHandlers {
  // The server replaces it with the engine over its own living graph when it is made.
  std::shared_ptr<const protocol_escalation::ProtocolEscalationEngine> engine =
      std::make_shared<const protocol_escalation::ProtocolEscalationEngine>(
          std::make_shared<protocol_escalation::LivingGraph>(""));
};

// Rows of "protocol.status" "connections": {"avg_latency_us", "error_rate",
// "escalation_attempts", "fallback_count", "from", "p99_latency_us", "protocol", "requests",
// "to"}, one per connection in the order given.
boost::json::array protocol_status_rows(
    std::span<const protocol_escalation::LivingGraphConnection> connections);
// Edge rows of "graph.protocol_map": {"errors", "escalation_attempts", "fallback_count", "from",
// "latency_us", "protocol", "requests", "to"}.
boost::json::array protocol_connection_rows(
    std::span<const protocol_escalation::LivingGraphConnection> connections);
// Node rows of "graph.protocol_map": {"capabilities", "current_mode", "health", "id",
// "json_rpc_socket", "tarpc_available", "tarpc_socket"}.
boost::json::array protocol_vantle_rows(
    std::span<const protocol_escalation::LivingGraphNode> nodes);

using HandlerResult = boost::asio::awaitable<base::Result<boost::json::value>>;

// Params {"from", "to"}. {"current_mode", "from", "message", "previous_mode", "status"
// ("escalated" or "failed"), "tarpc_socket", "to"}. Fails with "Missing parameters",
// "Missing 'from' parameter", "Missing 'to' parameter" or, for a pair never registered,
// "escalation failed".
HandlerResult handle_protocol_escalate(const ProtocolHandlers& handlers, boost::json::value params);
// Params {"from", "to", "reason"?} ("manual" unless a text). {"current_mode", "from", "message",
// "previous_mode", "status": "degraded", "to"}. Fails as escalate, with "fallback failed".
HandlerResult handle_protocol_fallback(const ProtocolHandlers& handlers, boost::json::value params);
// Params ignored. {"config", "connections", "summary"}; the connections past the reply's bound
// (core::ipc::reply_list_room) are left out and counted (json::mark_cut). Never fails.
HandlerResult handle_protocol_status(const ProtocolHandlers& handlers, boost::json::value params);
// Params {"from", "to"}. The connection's report; fails with the parameter messages or
// "Connection not found: {from} → {to}".
HandlerResult handle_protocol_metrics(const ProtocolHandlers& handlers, boost::json::value params);
// Params {"vantle_id", "json_rpc_socket", "tarpc_socket"?, "capabilities"?}.
// {"status": "registered", "vantle_id"}. Fails with the parameter messages, the living graph's
// refusal of a socket that is one of this gate's own, or when the living graph is full.
HandlerResult handle_protocol_register_vantle(const ProtocolHandlers& handlers,
                                              boost::json::value params);
// Params {"from", "to"}. {"from", "status": "registered", "to"}; a pair present already keeps
// its record. Fails with the parameter messages, the living graph's refusal of an end that is
// one of this gate's own endpoints, or when the living graph is full.
HandlerResult handle_protocol_register_connection(const ProtocolHandlers& handlers,
                                                  boost::json::value params);
// Params {"from", "to", "latency_us", "success"?}. {"from", "latency_us", "status": "recorded",
// "success", "to"}, also for a pair never registered, which records nothing.
HandlerResult handle_protocol_record_request(const ProtocolHandlers& handlers,
                                             boost::json::value params);
// Params ignored. Starts a monitoring loop and answers {"message", "status": "started"} at once.
HandlerResult handle_protocol_start_monitoring(const ProtocolHandlers& handlers,
                                               boost::json::value params);
// Params ignored. Stops monitoring and answers {"message", "status": "stopped"} at once.
HandlerResult handle_protocol_stop_monitoring(const ProtocolHandlers& handlers,
                                              boost::json::value params);
// Params ignored. {"edges", "family_id", "nodes", "summary"}; the nodes, then the edges, take the
// reply's room, and what does not fit is left out and counted. Never fails.
HandlerResult handle_graph_protocol_map(const ProtocolHandlers& handlers,
                                        boost::json::value params);

}  // namespace halvex::protocol_handlers
