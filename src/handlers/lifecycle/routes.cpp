/*
 * Lists the lifecycle methods as a table that ties each public method name to the coroutine
 * answering it. The handlers share one signature, taking the lifecycle state and the JSON
 * parameters, which lets them stand in the same row type.
 */
#include "handlers/lifecycle/routes.hpp"

#include "handlers/lifecycle/composition_reload.hpp"
#include "handlers/lifecycle/dashboard.hpp"
#include "handlers/lifecycle/registration.hpp"
#include "handlers/lifecycle/spring_status.hpp"
#include "handlers/lifecycle/status.hpp"
#include "handlers/lifecycle/transitions.hpp"

namespace halvex::lifecycle_handlers {

// Builds a fresh vector on each call. A row holds the method name in its own braces, a
// description, the source path of the handler and the handler's address. The path is plain text
// that the compiler does not check, so moving a handler to another file means editing its row by
// hand. The refreshing variant of registration has no row here; it is reached by a direct call.
std::vector<handlers::RouteRow<LifecycleHandlers>> routes() {
  return {
      {{"lifecycle.register"},
       "Registers a vantle with the lifecycle manager.",
       "handlers/lifecycle/registration.cpp",
       &handle_lifecycle_register},
      {{"lifecycle.status"},
       "Lists the managed vantles with their states and how many are healthy.",
       "handlers/lifecycle/status.cpp",
       &handle_lifecycle_status},
      {{"lifecycle.get"},
       "Returns the lifecycle record of one managed vantle.",
       "handlers/lifecycle/status.cpp",
       &handle_lifecycle_get},
      {{"lifecycle.composition"},
       "Returns the managed vantles, their health counts and their dependency graph.",
       "handlers/lifecycle/dashboard.cpp",
       &handle_lifecycle_composition},
      {{"lifecycle.resurrect"},
       "Starts the resurrection of a managed vantle.",
       "handlers/lifecycle/transitions.cpp",
       &handle_lifecycle_resurrect},
      {{"lifecycle.apoptosis"},
       "Starts the orderly shutdown (apoptosis) of one managed vantle.",
       "handlers/lifecycle/transitions.cpp",
       &handle_lifecycle_apoptosis},
      {{"lifecycle.shutdown_all"},
       "Shuts down every managed vantle.",
       "handlers/lifecycle/transitions.cpp",
       &handle_lifecycle_shutdown_all},
      {{"composition.reload"},
       "Stops a managed vantle, registers it again and probes its health.",
       "handlers/lifecycle/composition_reload.cpp",
       &handle_composition_reload},
      {{"halvex.spring_status"},
       "Reports each sibling vantle: binary, lifecycle state, capabilities and health.",
       "handlers/lifecycle/spring_status.cpp",
       &handle_spring_status},
  };
}

}  // namespace halvex::lifecycle_handlers
