#include "handlers/executor/routes.hpp"

namespace halvex::executor_handlers {

using handlers::Route;

std::vector<handlers::PendingRow> routes() {
  return {
      {Route::ExecutorList, {"executor.list"}},
      {Route::ExecutorStatus, {"executor.status"}},
  };
}

}  // namespace halvex::executor_handlers
