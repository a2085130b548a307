/*
 * Binds the health and capabilities reports to their method names. The health row lists two names
 * for one handler, so a caller gets the same report from either.
 */
#include "handlers/nest/routes.hpp"

#include "handlers/nest/nest_handlers.hpp"

namespace halvex::nest_handlers {

std::vector<handlers::RouteRow<NestHandlers>> routes() {
  return {
      {{"composition.nest_health", "nest.health"},
       "Reports the health of the Nest atomic's security, network and storage providers.",
       "handlers/nest/reports.cpp",
       &handle_nest_health},
      {{"nest.capabilities"},
       "Returns the capability translations of each Nest domain.",
       "handlers/nest/reports.cpp",
       &handle_nest_capabilities},
  };
}

}  // namespace halvex::nest_handlers
