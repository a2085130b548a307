/*
 * Builds the table that ties each executor method name to a one-line description, a source path
 * and the handler that answers it; a new method needs a row of its own here.
 */
#include "handlers/executor/routes.hpp"

#include "handlers/executor/executor_handlers.hpp"

namespace halvex::executor_handlers {

std::vector<handlers::RouteRow<ExecutorHandlers>> routes() {
  return {
      {{"executor.list"},
       "Names the continuous, single-shot and pipeline executors with the live work of each.",
       "handlers/executor/reports.cpp",
       &handle_executor_list},
      {{"executor.status"},
       "Reports the counts and sessions or tracked executions of one executor or of all three.",
       "handlers/executor/reports.cpp",
       &handle_executor_status},
  };
}

}  // namespace halvex::executor_handlers
