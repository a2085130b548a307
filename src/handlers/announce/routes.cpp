#include "handlers/announce/routes.hpp"

namespace halvex::announce_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::VantleAnnounce, {"vantle.announce", "neural_api.vantle_announce"}},
  };
}

}  // namespace halvex::announce_handlers
