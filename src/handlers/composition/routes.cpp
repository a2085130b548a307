#include "handlers/composition/routes.hpp"

#include "handlers/composition/composition_health.hpp"
#include "handlers/composition/composition_orchestrate.hpp"
#include "handlers/composition/composition_self_test.hpp"
#include "handlers/composition/composition_start.hpp"
#include "handlers/composition/composition_status.hpp"
#include "handlers/composition/composition_test_swap.hpp"
#include "handlers/composition/deploy_result.hpp"

namespace halvex::composition_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<CompositionHandlers>> routes() {
  return {
      {Route::CompositionHealth,
       {"composition.health", "composition.tower_health", "composition.node_health",
        "composition.nucleus_health"},
       &handle_composition_health},
      {Route::CompositionSelfTest, {"composition.self_test"}, &handle_composition_self_test},
      {.route = Route::CompositionTestSwap,
       .methods = {"composition.test_swap"},
       .linked_handler = &handle_composition_test_swap},
      {Route::CompositionStatus, {"composition.status"}, &handle_composition_status},
      {Route::CompositionStart, {"composition.start"}, &handle_composition_start},
      {Route::CompositionBootOrder, {"composition.boot_order"}, &handle_composition_boot_order},
      {Route::CompositionOrchestrate, {"composition.orchestrate"}, &handle_composition_orchestrate},
      {Route::DeployResult, {"deploy.result"}, &handle_deploy_result},
  };
}

}  // namespace halvex::composition_handlers
