#include "handlers/signal/routes.hpp"

#include "handlers/signal/signal_handlers.hpp"

namespace halvex::signal_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<SignalHandlers>> routes() {
  return {
      {Route::SignalDispatch,
       {"signal.dispatch", "neural_api.signal_dispatch"},
       &handle_signal_dispatch},
      {Route::SignalList, {"signal.list", "neural_api.signal_list"}, &handle_signal_list},
      {Route::SignalSchema, {"signal.schema", "neural_api.signal_schema"}, &handle_signal_schema},
  };
}

}  // namespace halvex::signal_handlers
