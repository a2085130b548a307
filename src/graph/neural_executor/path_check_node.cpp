/*
 * Expands the node's path template, awaits the file-system check and returns the answer together
 * with the path as a JSON object. The parameter is tested first, so an unusable one ends the node
 * before anything is expanded or looked up.
 */
#include "graph/neural_executor/path_check_node.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_executor/file_metadata.hpp"
#include "graph/neural_executor/node_params.hpp"
#include "graph/neural_executor/spawner.hpp"

#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <string>

namespace halvex::neural_executor {

namespace bj = boost::json;

boost::asio::awaitable<base::Result<bj::value>> execute_path_check_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context) {
  const bj::value* configured = node.lookup_param("path");
  if (configured == nullptr || !configured->is_string()) {
    co_return base::ErrorChain::because("filesystem.check_exists requires 'path' config");
  }
  std::string path = expand_template_vars(std::string(configured->get_string()), context.env());
  const bool exists = co_await path_metadata_readable(path);
  // The template is expanded a second time with shown_variables() for the log, so the logged text
  // can differ from the path that was checked and is returned.
  base::module_logger(base::log_targets::kExecutorNodeHandlers)
      ->info("📁 Filesystem check: {} exists={}",
             expand_template_vars(std::string(configured->get_string()),
                                  shown_variables(context.env())),
             exists);
  bj::object output;
  output["exists"] = exists;
  output["path"] = std::move(path);
  co_return bj::value(std::move(output));
}

}  // namespace halvex::neural_executor
