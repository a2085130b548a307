#include "handlers/signal/routes.hpp"

namespace halvex::signal_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::SignalDispatch, {"signal.dispatch", "neural_api.signal_dispatch"}},
      {Route::SignalList, {"signal.list", "neural_api.signal_list"}},
      {Route::SignalSchema, {"signal.schema", "neural_api.signal_schema"}},
  };
}

}  // namespace halvex::signal_handlers
