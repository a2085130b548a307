#include "handlers/lifecycle/routes.hpp"

#include "handlers/lifecycle/composition_reload.hpp"
#include "handlers/lifecycle/registration.hpp"
#include "handlers/lifecycle/spring_status.hpp"

namespace halvex::lifecycle_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<LifecycleHandlers>> routes() {
  return {
      {Route::LifecycleRegister, {"lifecycle.register"}, &handle_lifecycle_register},
      {Route::CompositionReload, {"composition.reload"}, &handle_composition_reload},
      {Route::SpringStatus, {"halvex.spring_status"}, &handle_spring_status},
  };
}

std::vector<handlers::PendingRow> pending_routes() {
  return {
      {Route::LifecycleStatus, {"lifecycle.status"}},
      {Route::LifecycleGet, {"lifecycle.get"}},
      {Route::LifecycleResurrect, {"lifecycle.resurrect"}},
      {Route::LifecycleApoptosis, {"lifecycle.apoptosis"}},
      {Route::LifecycleShutdownAll, {"lifecycle.shutdown_all"}},
      {Route::LifecycleComposition, {"lifecycle.composition"}},
  };
}

}  // namespace halvex::lifecycle_handlers
