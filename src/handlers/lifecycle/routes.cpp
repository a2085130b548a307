#include "handlers/lifecycle/routes.hpp"

#include "handlers/lifecycle/registration.hpp"

namespace halvex::lifecycle_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<LifecycleHandlers>> routes() {
  return {
      {Route::LifecycleRegister, {"lifecycle.register"}, &handle_lifecycle_register},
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
      {Route::SpringStatus, {"halvex.spring_status"}},
  };
}

}  // namespace halvex::lifecycle_handlers
