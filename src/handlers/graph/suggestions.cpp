#include "handlers/graph/suggestions.hpp"

#include "base/toml_text.hpp"
#include "graph/graph_documents/graph_definition.hpp"
#include "handlers/route_row.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <string>

namespace halvex::graph_handlers {

namespace json = boost::json;
using base::ErrorChain;

boost::asio::awaitable<base::Result<json::value>> handle_graph_suggest_optimizations(
    const GraphHandler& handler, json::value params) {
  if (params.is_null()) co_return ErrorChain::because("Missing parameters");
  const json::object* object = params.if_object();
  const json::value* id = object ? object->if_contains("graph_id") : nullptr;
  if (id == nullptr || !id->is_string()) co_return ErrorChain::because("Missing graph_id");
  const std::string graph_id(id->get_string());

  const auto file = find_graph_file(handler, graph_id);
  if (!file) {
    co_return ErrorChain::because(
        fmt::format("Graph '{}' not found in nucleus or runtime directories", graph_id));
  }
  auto text = base::read_utf8_file(file->native());
  if (!text) {
    co_return ErrorChain::because(text.error().message)
        .context(fmt::format("Failed to read: {}", file->string()));
  }
  // Only the document form is analysed: the metrics are recorded under its node ids.
  auto document = graph_documents::parse_graph_definition_text(*text);
  if (!document) {
    co_return ErrorChain::because(document.error().describe())
        .context(fmt::format("Failed to parse DeploymentGraph: {}", graph_id));
  }
  co_return handlers::not_available_yet();
}

}  // namespace halvex::graph_handlers
