#include "handlers/announce/routes.hpp"

#include "handlers/announce/announce_handlers.hpp"

namespace halvex::announce_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<AnnounceHandlers>> routes() {
  return {
      {Route::VantleAnnounce,
       {"vantle.announce", "neural_api.vantle_announce"},
       &handle_vantle_announce},
  };
}

}  // namespace halvex::announce_handlers
