#include "handlers/identity/routes.hpp"

namespace halvex::identity_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::IdentityGet, {"identity.get", "identity"}},
  };
}

}  // namespace halvex::identity_handlers
