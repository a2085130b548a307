#include "handlers/protocol/routes.hpp"

#include "handlers/protocol/protocol_handlers.hpp"

namespace halvex::protocol_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<ProtocolHandlers>> routes() {
  return {
      {Route::ProtocolStatus, {"protocol.status"}, &handle_protocol_status},
      {Route::ProtocolEscalate, {"protocol.escalate"}, &handle_protocol_escalate},
      {Route::ProtocolFallback, {"protocol.fallback"}, &handle_protocol_fallback},
      {Route::ProtocolMetrics, {"protocol.metrics"}, &handle_protocol_metrics},
      {Route::ProtocolRegisterVantle,
       {"protocol.register_vantle"},
       &handle_protocol_register_vantle},
      {Route::ProtocolRegisterConnection,
       {"protocol.register_connection"},
       &handle_protocol_register_connection},
      {Route::ProtocolRecordRequest, {"protocol.record_request"}, &handle_protocol_record_request},
      {Route::ProtocolStartMonitoring,
       {"protocol.start_monitoring"},
       &handle_protocol_start_monitoring},
      {Route::ProtocolStopMonitoring,
       {"protocol.stop_monitoring"},
       &handle_protocol_stop_monitoring},
      // The protocol map is the living graph's, which this family holds.
      {Route::GraphProtocolMap, {"graph.protocol_map"}, &handle_graph_protocol_map},
  };
}

}  // namespace halvex::protocol_handlers
