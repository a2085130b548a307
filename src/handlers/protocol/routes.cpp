#include "handlers/protocol/routes.hpp"

namespace halvex::protocol_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::ProtocolStatus, {"protocol.status"}},
      {Route::ProtocolEscalate, {"protocol.escalate"}},
      {Route::ProtocolFallback, {"protocol.fallback"}},
      {Route::ProtocolMetrics, {"protocol.metrics"}},
      {Route::ProtocolRegisterVantle, {"protocol.register_vantle"}},
      {Route::ProtocolRegisterConnection, {"protocol.register_connection"}},
      {Route::ProtocolRecordRequest, {"protocol.record_request"}},
      {Route::ProtocolStartMonitoring, {"protocol.start_monitoring"}},
      {Route::ProtocolStopMonitoring, {"protocol.stop_monitoring"}},
  };
}

}  // namespace halvex::protocol_handlers
