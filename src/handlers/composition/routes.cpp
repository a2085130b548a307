/*
 * Builds the table that ties the composition method names to their handlers, each row with a
 * summary and the path of the handler's source. Several names may share one row and so one
 * handler, as the health methods do.
 */
#include "handlers/composition/routes.hpp"

#include "handlers/composition/composition_health.hpp"
#include "handlers/composition/composition_orchestrate.hpp"
#include "handlers/composition/composition_self_test.hpp"
#include "handlers/composition/composition_start.hpp"
#include "handlers/composition/composition_status.hpp"
#include "handlers/composition/composition_test_swap.hpp"
#include "handlers/composition/deploy_result.hpp"

namespace halvex::composition_handlers {

// The test_swap row names its fields because its handler goes into `linked_handler`: that function
// takes a CallerLink as third parameter, and a default argument does not remove it from the
// function's type, so its pointer differs from that of a handler with two parameters such as
// handle_deploy_result. The compiler checks the function names but not the path strings, so moving
// a handler to another source means changing its row by hand. The table is built anew on each call
// and belongs to the caller.
std::vector<handlers::RouteRow<CompositionHandlers>> routes() {
  return {
      {{"composition.health", "composition.tower_health", "composition.node_health",
        "composition.nucleus_health"},
       "Reports the health of the local composition per subsystem.",
       "handlers/composition/composition_health.cpp",
       &handle_composition_health},
      {{"composition.self_test"},
       "Reports the orchestrator's own self-test: version, routes, registry, transports.",
       "handlers/composition/composition_self_test.cpp",
       &handle_composition_self_test},
      {.methods = {"composition.test_swap"},
       .summary = "Starts a candidate halvex binary on a private socket and runs its self-test.",
       .handler_file = "handlers/composition/composition_test_swap.cpp",
       .linked_handler = &handle_composition_test_swap},
      {{"composition.status"},
       "Returns host metrics, the active capabilities per domain and the vantles' health.",
       "handlers/composition/composition_status.cpp",
       &handle_composition_status},
      {{"composition.start"},
       "Starts a composition (tower, nest, node or nucleus) once its prerequisites hold.",
       "handlers/composition/composition_start.cpp",
       &handle_composition_start},
      {{"composition.boot_order"},
       "Returns the order in which a composition's cells start.",
       "handlers/composition/composition_start.cpp",
       &handle_composition_boot_order},
      {{"composition.orchestrate"},
       "Deploys a composition step by step and advertises the outcome on the mesh.",
       "handlers/composition/composition_orchestrate.cpp",
       &handle_composition_orchestrate},
      {{"deploy.result"},
       "Publishes a deployment's result to the gossip mesh.",
       "handlers/composition/deploy_result.cpp",
       &handle_deploy_result},
  };
}

}  // namespace halvex::composition_handlers
