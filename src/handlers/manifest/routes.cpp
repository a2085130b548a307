#include "handlers/manifest/routes.hpp"

namespace halvex::manifest_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::ManifestGateProfile, {"manifest.gate_profile"}},
  };
}

}  // namespace halvex::manifest_handlers
