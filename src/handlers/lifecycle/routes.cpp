#include "handlers/lifecycle/routes.hpp"

namespace halvex::lifecycle_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::LifecycleStatus, {"lifecycle.status"}},
      {Route::LifecycleGet, {"lifecycle.get"}},
      {Route::LifecycleRegister, {"lifecycle.register"}},
      {Route::LifecycleResurrect, {"lifecycle.resurrect"}},
      {Route::LifecycleApoptosis, {"lifecycle.apoptosis"}},
      {Route::LifecycleShutdownAll, {"lifecycle.shutdown_all"}},
      {Route::LifecycleComposition, {"lifecycle.composition"}},
      {Route::SpringStatus, {"halvex.spring_status"}},
  };
}

}  // namespace halvex::lifecycle_handlers
