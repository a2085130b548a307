#include "handlers/announce/routes.hpp"

#include "handlers/announce/announce_handlers.hpp"

namespace halvex::announce_handlers {

std::vector<handlers::RouteRow<AnnounceHandlers>> routes() {
  return {
      {{"vantle.announce", "neural_api.vantle_announce"},
       "Registers an announcing vantle, its capabilities, methods and routing weights.",
       "handlers/announce/announce.cpp",
       &handle_vantle_announce},
  };
}

}  // namespace halvex::announce_handlers
