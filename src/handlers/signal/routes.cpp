#include "handlers/signal/routes.hpp"

#include "handlers/signal/signal_handlers.hpp"

namespace halvex::signal_handlers {

std::vector<handlers::RouteRow<SignalHandlers>> routes() {
  return {
      {{"signal.dispatch", "neural_api.signal_dispatch"},
       "Runs a signal (tier.name) as its signal graph.",
       "handlers/signal/signal_methods.cpp",
       &handle_signal_dispatch},
      {{"signal.list", "neural_api.signal_list"},
       "Lists the signal graphs by tier.",
       "handlers/signal/signal_methods.cpp",
       &handle_signal_list},
      {{"signal.schema", "neural_api.signal_schema"},
       "Returns the signal tools document.",
       "handlers/signal/signal_methods.cpp",
       &handle_signal_schema},
  };
}

}  // namespace halvex::signal_handlers
