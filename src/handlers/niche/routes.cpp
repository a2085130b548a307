#include "handlers/niche/routes.hpp"

namespace halvex::niche_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::NicheList, {"neural_api.list_niche_templates", "niche.list"}},
      {Route::NicheDeploy, {"neural_api.deploy_niche", "niche.deploy"}},
  };
}

}  // namespace halvex::niche_handlers
