/*
 * Builds the table that ties the signal and spore method names to their handlers. A row holds the
 * names, a one-line summary, the source path of the handler and a pointer to it.
 */
#include "handlers/signal/routes.hpp"

#include "handlers/signal/signal_handlers.hpp"
#include "handlers/signal/spore_methods.hpp"

namespace halvex::signal_handlers {

std::vector<handlers::RouteRow<SignalHandlers>> routes() {
  // Names listed together in one row reach the same handler, so "nucleus.ingest" behaves exactly
  // as "nucleus.ingest_spore". The path is plain text that the compiler does not check against the
  // pointer beside it, so moving a handler means editing it here too.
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
      {{"spore.instantiate"},
       "Defers a spore instantiation: echoes its params with status \"deferred\".",
       "handlers/signal/spore_methods.cpp",
       &handle_spore_instantiate_method},
      {{"nucleus.ingest_spore", "nucleus.ingest"},
       "Ingests a spore through the nest signal.",
       "handlers/signal/spore_methods.cpp",
       &handle_nucleus_ingest_spore},
      {{"nucleus.emit_spore", "nucleus.emit"},
       "Emits a spore (spore_id required) through the nest signal.",
       "handlers/signal/spore_methods.cpp",
       &handle_nucleus_emit_spore},
  };
}

}  // namespace halvex::signal_handlers
