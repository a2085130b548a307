/*
 * Binds the method name manifest.gate_profile to its handler, with the description and source path
 * that its route row carries.
 */
#include "handlers/manifest/routes.hpp"

#include "handlers/manifest/gate_profile.hpp"

namespace halvex::manifest_handlers {

std::vector<handlers::RouteRow<ManifestHandlers>> routes() {
  return {
      {{"manifest.gate_profile"},
       "Returns a gate's profile from the ecosystem manifest.",
       "handlers/manifest/gate_profile.cpp",
       &handle_manifest_gate_profile},
  };
}

}  // namespace halvex::manifest_handlers
