#include "handlers/lifecycle/routes.hpp"

#include "handlers/lifecycle/registration.hpp"
#include "handlers/lifecycle/transitions.hpp"

namespace halvex::lifecycle_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<LifecycleHandlers>> routes() {
  return {
      {Route::LifecycleRegister, {"lifecycle.register"}, &handle_lifecycle_register},
      {Route::LifecycleResurrect, {"lifecycle.resurrect"}, &handle_lifecycle_resurrect},
      {Route::LifecycleApoptosis, {"lifecycle.apoptosis"}, &handle_lifecycle_apoptosis},
      {Route::LifecycleShutdownAll, {"lifecycle.shutdown_all"}, &handle_lifecycle_shutdown_all},
  };
}

std::vector<handlers::PendingRow> pending_routes() {
  return {
      {Route::LifecycleStatus, {"lifecycle.status"}},
      {Route::LifecycleGet, {"lifecycle.get"}},
      {Route::LifecycleComposition, {"lifecycle.composition"}},
      {Route::SpringStatus, {"halvex.spring_status"}},
  };
}

}  // namespace halvex::lifecycle_handlers
