#include "handlers/composition/routes.hpp"

#include "handlers/composition/composition_health.hpp"

namespace halvex::composition_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<CompositionHandlers>> routes() {
  return {
      {Route::CompositionHealth,
       {"composition.health", "composition.tower_health", "composition.node_health",
        "composition.nucleus_health"},
       &handle_composition_health},
  };
}

std::vector<handlers::PendingRow> pending_routes() {
  return {
      {Route::CompositionStatus, {"composition.status"}},
      {Route::CompositionStart, {"composition.start"}},
      {Route::CompositionOrchestrate, {"composition.orchestrate"}},
      {Route::CompositionBootOrder, {"composition.boot_order"}},
      {Route::DeployResult, {"deploy.result"}},
      {Route::CompositionSelfTest, {"composition.self_test"}},
      {Route::CompositionTestSwap, {"composition.test_swap"}},
  };
}

}  // namespace halvex::composition_handlers
