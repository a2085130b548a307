/*
 * Binds the listing and the deployment to their handlers, each under two names, one starting with
 * neural_api and one with niche, that lead to the same function.
 */
#include "handlers/niche/routes.hpp"

#include "handlers/niche/niche_handlers.hpp"

namespace halvex::niche_handlers {

std::vector<handlers::RouteRow<NicheHandlers>> routes() {
  return {
      {{"neural_api.list_niche_templates", "niche.list"},
       "Lists the niche templates.",
       "handlers/niche/deploy.cpp",
       &handle_niche_list},
      {{"neural_api.deploy_niche", "niche.deploy"},
       "Deploys a niche template by executing its graph.",
       "handlers/niche/deploy.cpp",
       &handle_niche_deploy},
  };
}

}  // namespace halvex::niche_handlers
