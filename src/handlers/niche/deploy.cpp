/*
 * Answers the niche listing and deploys one template. A deployment goes through steps that must
 * keep their order: the template id yields a graph id, the graph file is loaded to learn its node
 * count, and only then does the bound deployer get a record id, that count and the execute
 * parameters. An earlier failure returns before the deployer is called, so nothing has been
 * started.
 */
#include "base/asio/blocking.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_graph/parsing.hpp"
#include "handlers/niche/catalog.hpp"
#include "handlers/niche/niche_handlers.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace halvex::niche_handlers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bj = boost::json;
using base::ErrorChain;

namespace {

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The graph's node count, or why it cannot be deployed.
base::Result<std::uint64_t> graph_node_count(const fs::path& path, std::string_view graph_id) {
  // With an error_code, a failed status call is reported here instead of thrown.
  std::error_code ec;
  // An entry whose metadata cannot be read counts as absent.
  const auto entry = fs::status(path, ec);
  if (ec || !fs::exists(entry))
    return ErrorChain::because(fmt::format("Graph not found: {}", graph_id));
  auto graph = neural_graph::load_neural_graph_file(path);
  if (!graph) return std::move(graph).error();
  return static_cast<std::uint64_t>(graph->nodes.size());
}

}  // namespace

asio::awaitable<base::Result<bj::value>> handle_niche_list(const NicheHandlers&, bj::value) {
  co_return bj::value(niche_templates_json());
}

asio::awaitable<base::Result<bj::value>> handle_niche_deploy(const NicheHandlers& handlers,
                                                             bj::value params) {
  if (params.is_null()) co_return ErrorChain::because("Missing parameters");
  const bj::object* object = params.if_object();
  const bj::value* id = object ? object->if_contains("template_id") : nullptr;
  if (id == nullptr || !id->is_string()) co_return ErrorChain::because("Missing template_id");
  const std::string template_id(id->get_string());
  base::module_logger(base::log_targets::kHandlersNiche)
      ->info("🚀 Deploying niche: {}", template_id);

  const auto graph_id = niche_graph_id(template_id);
  if (!graph_id) co_return ErrorChain::because(fmt::format("Unknown template: {}", template_id));
  // Goes to the blocking pool because it reads the disk, which would hold up the coroutine's
  // executor. The captures are by value; id is a view into the static catalog, so it stays valid
  // there.
  auto check = [path = handlers.graphs_dir / fmt::format("{}.toml", *graph_id), id = *graph_id] {
    return graph_node_count(path, id);
  };
  auto nodes = co_await base::on_blocking_pool(std::move(check));
  if (!nodes) co_return std::move(nodes).error();
  // Calling an empty function would throw. The test comes after the graph check, so a missing
  // graph is reported first.
  if (!handlers.deploy_graph) co_return ErrorChain::because("Graph execution is not available");

  bj::object execute{{"family_id", handlers.family_id}, {"graph_id", *graph_id}};
  // For the template "gaming" at second 1000 the record is "niche-gaming-1000", with the node
  // count as its number of phases.
  co_return co_await handlers.deploy_graph(fmt::format("niche-{}-{}", template_id, unix_seconds()),
                                           *nodes, bj::value(std::move(execute)));
}

}  // namespace halvex::niche_handlers
