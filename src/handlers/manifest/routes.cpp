#include "handlers/manifest/routes.hpp"

#include "handlers/manifest/gate_profile.hpp"

namespace halvex::manifest_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<ManifestHandlers>> routes() {
  return {
      {Route::ManifestGateProfile, {"manifest.gate_profile"}, &handle_manifest_gate_profile},
  };
}

}  // namespace halvex::manifest_handlers
