/*
 * Builds the family's one-row table, tying the method name, its description and its source path to
 * the handler's address.
 */
#include "handlers/cleanup/routes.hpp"

#include "handlers/cleanup/stale_sockets.hpp"

namespace halvex::cleanup_handlers {

std::vector<handlers::RouteRow<CleanupHandlers>> routes() {
  return {
      {{"cleanup.sockets"},
       "Removes the sockets in the socket directory that no longer answer.",
       "handlers/cleanup/stale_sockets.cpp",
       &handle_cleanup_sockets},
  };
}

}  // namespace halvex::cleanup_handlers
