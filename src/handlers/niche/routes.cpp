#include "handlers/niche/routes.hpp"

#include "handlers/niche/niche_handlers.hpp"

namespace halvex::niche_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<NicheHandlers>> routes() {
  return {
      {Route::NicheList, {"neural_api.list_niche_templates", "niche.list"}, &handle_niche_list},
      {Route::NicheDeploy, {"neural_api.deploy_niche", "niche.deploy"}, &handle_niche_deploy},
  };
}

}  // namespace halvex::niche_handlers
