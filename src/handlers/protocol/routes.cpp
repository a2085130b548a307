/*
 * Builds the rows that tie ten method names to the protocol handlers. A call by one of these names
 * reaches its function through the row's pointer, with the family's ProtocolHandlers state as
 * first argument and the request's params as second. The rows themselves hold no state, so
 * everything the methods share lies in that struct.
 */
#include "handlers/protocol/routes.hpp"

#include "handlers/protocol/protocol_handlers.hpp"

namespace halvex::protocol_handlers {

// The vector is built anew on each call. Its string views point at literals, so they stay valid
// after the vector is gone.
std::vector<handlers::RouteRow<ProtocolHandlers>> routes() {
  // The initialisers are positional: methods, summary, handler file, handler. The last two members
  // of each row are left out and stay null, which makes the plain handler the one in force.
  return {
      {{"protocol.status"},
       "Returns the connections' protocol modes and the escalation settings.",
       "handlers/protocol/handlers.cpp",
       &handle_protocol_status},
      {{"protocol.escalate"},
       "Escalates a connection between two vantles from JSON-RPC to the binary RPC.",
       "handlers/protocol/handlers.cpp",
       &handle_protocol_escalate},
      {{"protocol.fallback"},
       "Falls a connection back to JSON-RPC and tells its source vantle.",
       "handlers/protocol/handlers.cpp",
       &handle_protocol_fallback},
      {{"protocol.metrics"},
       "Returns a connection's protocol, latency and error figures and its history.",
       "handlers/protocol/handlers.cpp",
       &handle_protocol_metrics},
      {{"protocol.register_vantle"},
       "Adds a vantle to the living graph.",
       "handlers/protocol/handlers.cpp",
       &handle_protocol_register_vantle},
      {{"protocol.register_connection"},
       "Adds a connection between two vantles to the living graph.",
       "handlers/protocol/handlers.cpp",
       &handle_protocol_register_connection},
      {{"protocol.record_request"},
       "Records one request's latency and outcome on a connection.",
       "handlers/protocol/handlers.cpp",
       &handle_protocol_record_request},
      {{"protocol.start_monitoring"},
       "Starts the protocol escalation monitoring loop.",
       "handlers/protocol/handlers.cpp",
       &handle_protocol_start_monitoring},
      {{"protocol.stop_monitoring"},
       "Stops the protocol escalation monitoring loop.",
       "handlers/protocol/handlers.cpp",
       &handle_protocol_stop_monitoring},
      // The protocol map is the living graph's, which this family holds.
      {{"graph.protocol_map"},
       "Returns the living graph of vantles and connections with a summary.",
       "handlers/protocol/handlers.cpp",
       &handle_graph_protocol_map},
  };
}

}  // namespace halvex::protocol_handlers
