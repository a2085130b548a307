#include "handlers/executor/routes.hpp"

#include "handlers/executor/executor_handlers.hpp"

namespace halvex::executor_handlers {

using handlers::Route;

std::vector<handlers::RouteRow<ExecutorHandlers>> routes() {
  return {
      {Route::ExecutorList, {"executor.list"}, &handle_executor_list},
      {Route::ExecutorStatus, {"executor.status"}, &handle_executor_status},
  };
}

}  // namespace halvex::executor_handlers
