#include "handlers/system/routes.hpp"

namespace halvex::system {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::SystemLoad, {"system.load"}},
  };
}

}  // namespace halvex::system
