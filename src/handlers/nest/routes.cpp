#include "handlers/nest/routes.hpp"

#include "handlers/nest/nest_handlers.hpp"

namespace halvex::nest_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<NestHandlers>> routes() {
  return {
      {Route::NestHealth, {"composition.nest_health", "nest.health"}, &handle_nest_health},
      {Route::NestCapabilities, {"nest.capabilities"}, &handle_nest_capabilities},
  };
}

}  // namespace halvex::nest_handlers
