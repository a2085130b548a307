#include "handlers/cleanup/routes.hpp"

#include "handlers/cleanup/stale_sockets.hpp"

namespace halvex::cleanup_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<CleanupHandlers>> routes() {
  return {
      {Route::CleanupSockets, {"cleanup.sockets"}, &handle_cleanup_sockets},
  };
}

}  // namespace halvex::cleanup_handlers
