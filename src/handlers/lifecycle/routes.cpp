#include "handlers/lifecycle/routes.hpp"

#include "handlers/lifecycle/composition_reload.hpp"
#include "handlers/lifecycle/dashboard.hpp"
#include "handlers/lifecycle/registration.hpp"
#include "handlers/lifecycle/spring_status.hpp"
#include "handlers/lifecycle/status.hpp"
#include "handlers/lifecycle/transitions.hpp"

namespace halvex::lifecycle_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<LifecycleHandlers>> routes() {
  return {
      {Route::LifecycleRegister, {"lifecycle.register"}, &handle_lifecycle_register},
      {Route::LifecycleStatus, {"lifecycle.status"}, &handle_lifecycle_status},
      {Route::LifecycleGet, {"lifecycle.get"}, &handle_lifecycle_get},
      {Route::LifecycleComposition, {"lifecycle.composition"}, &handle_lifecycle_composition},
      {Route::LifecycleResurrect, {"lifecycle.resurrect"}, &handle_lifecycle_resurrect},
      {Route::LifecycleApoptosis, {"lifecycle.apoptosis"}, &handle_lifecycle_apoptosis},
      {Route::LifecycleShutdownAll, {"lifecycle.shutdown_all"}, &handle_lifecycle_shutdown_all},
      {Route::CompositionReload, {"composition.reload"}, &handle_composition_reload},
      {Route::SpringStatus, {"halvex.spring_status"}, &handle_spring_status},
  };
}

std::vector<handlers::PendingRow> pending_routes() {
  return {
  };
}

}  // namespace halvex::lifecycle_handlers
