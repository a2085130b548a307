/*
 * Validates a pipeline request through load_coordinated_graph and returns the first error found; a
 * request that passes is answered with not_available_yet(), and the loaded graph is dropped
 * without being run.
 */
#include "handlers/graph/pipeline.hpp"

#include "handlers/graph/graph_helpers.hpp"
#include "handlers/route_row.hpp"

#include <utility>

namespace halvex::graph_handlers {

boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_execute_pipeline(
    const GraphHandler& handler, boost::json::value params) {
  auto loaded =
      load_coordinated_graph(handler, params, graph_documents::CoordinationMode::pipeline);
  if (!loaded) co_return std::move(loaded).error();
  co_return handlers::not_available_yet();
}

}  // namespace halvex::graph_handlers
