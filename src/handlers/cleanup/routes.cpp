#include "handlers/cleanup/routes.hpp"

namespace halvex::cleanup_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::CleanupSockets, {"cleanup.sockets"}},
  };
}

}  // namespace halvex::cleanup_handlers
