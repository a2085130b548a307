#include "handlers/nest/routes.hpp"

namespace halvex::nest_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::NestHealth, {"composition.nest_health", "nest.health"}},
      {Route::NestCapabilities, {"nest.capabilities"}},
  };
}

}  // namespace halvex::nest_handlers
