#include "handlers/graph/catalogue.hpp"

#include "base/asio/blocking.hpp"
#include "base/file_replace.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/continuous/tick_clock.hpp"
#include "graph/neural_graph/encoding.hpp"
#include "graph/neural_graph/json_decoding.hpp"
#include "graph/neural_graph/parsing.hpp"
#include "handlers/graph/graph_files.hpp"
#include "handlers/graph/graph_helpers.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace halvex::graph_handlers {

namespace fs = std::filesystem;
namespace bj = boost::json;
using base::ErrorChain;

namespace {

std::shared_ptr<spdlog::logger> catalogue_logger() {
  return base::module_logger(base::log_targets::kHandlersGraph);
}

constexpr std::string_view kAcceptedForms =
    "Failed to parse graph. Accepted formats: flat JSON, {\"toml\": \"...\"}, or {\"graph\": "
    "{...}, \"nodes\": [...]}";

// The graph a save request carries, by the first of its three forms that applies.
base::Result<neural_graph::Graph> graph_of_save_request(const bj::value& params) {
  if (auto flat = neural_graph::read_graph(params)) return std::move(*flat);
  const bj::object* object = params.if_object();
  if (object == nullptr) return ErrorChain::because(std::string(kAcceptedForms));

  if (const bj::value* toml = object->if_contains("toml"); toml && toml->is_string()) {
    auto parsed = neural_graph::parse_neural_graph_toml(toml->get_string());
    if (!parsed) {
      return std::move(parsed.error()).context("Failed to parse TOML graph from 'toml' field");
    }
    return std::move(*parsed);
  }

  const bj::value* graph = object->if_contains("graph");
  if (graph == nullptr) return ErrorChain::because(std::string(kAcceptedForms));
  bj::value split = *graph;
  if (const bj::value* nodes = object->if_contains("nodes"); nodes && split.is_object()) {
    split.as_object()["nodes"] = *nodes;
  }
  auto read = neural_graph::read_graph(split);
  if (!read) {
    return ErrorChain::because(read.error().message)
        .context("Failed to parse graph from {graph: {...}, nodes: [...]}");
  }
  return std::move(*read);
}

// The refusal of the deployment keys `graph` kept, if any: those that do not read as a deployment
// run reads them, and, for a continuous graph, a node budget no session can keep.
std::optional<ErrorChain> deployment_keys_error(const neural_graph::Graph& graph) {
  if (!graph.deployment.empty()) {
    if (auto kept = graph.read_deployment_keys(); !kept) return std::move(kept).error();
  }
  graph_documents::DeploymentGraph nodes;
  nodes.id = graph.id;
  for (std::size_t index = 0; index < graph.nodes.size(); ++index) {
    auto node = graph.nodes[index].read_deployment_node(index);
    if (!node) return std::move(node).error();
    nodes.nodes.push_back(std::move(*node));
  }
  if (graph.is_continuous()) {
    if (auto refused = continuous::tick_values_error(nodes)) {
      return ErrorChain::because(std::move(*refused));
    }
  }
  return std::nullopt;
}

base::Result<bj::value> get_now(const GraphHandler& handler, const bj::value& params) {
  auto id = require_graph_id(params);
  if (!id) return std::move(id).error();
  const std::string graph_id = std::move(*id);

  const std::optional<fs::path> file = find_graph_file(handler, graph_id);
  if (!file) {
    return ErrorChain::because(
        fmt::format("Graph '{}' not found in nucleus or runtime directories", graph_id));
  }
  auto graph = neural_graph::load_neural_graph_file(*file);
  if (!graph) return std::move(graph.error()).context("Failed to load graph");
  return neural_graph::to_json_value(*graph);
}

base::Result<bj::value> save_now(const GraphHandler& handler, const bj::value& params) {
  if (params.is_null()) return ErrorChain::because("Missing parameters");
  auto graph = graph_of_save_request(params);
  if (!graph) return std::move(graph).error();

  // The id becomes a file name; one that is not a plain name is refused before anything is
  // created.
  if (auto refused = graph_id_file_name_error(graph->id)) {
    return ErrorChain::because(std::move(*refused));
  }
  // A clock no session can keep is refused here as a continuous start refuses it, rather than
  // stored for every later start to refuse.
  if (graph->tick) {
    if (auto refused = continuous::tick_config_error(graph->id, *graph->tick)) {
      return ErrorChain::because(std::move(*refused));
    }
  }
  // So are deployment keys a deployment run of the stored graph could not read, and node budgets
  // a session of it would refuse.
  if (auto refused = deployment_keys_error(*graph)) return std::move(*refused);

  std::error_code ec;
  fs::create_directories(handler.runtime_graphs_dir, ec);
  if (ec) {
    return ErrorChain::because(ec.message())
        .context(fmt::format("Failed to create runtime graphs directory: {}",
                             handler.runtime_graphs_dir.string()));
  }
  const fs::path target = handler.runtime_graphs_dir / fmt::format("{}.toml", graph->id);

  auto value = neural_graph::to_toml_value(*graph);
  if (!value) {
    return std::move(value).error().context("Failed to serialize graph to TOML value");
  }
  auto text = neural_graph::graph_document_text(std::move(*value));
  if (!text) return std::move(text).error();
  // What is stored must read back through graph.get and run through graph.execute: a text the
  // loader would refuse is refused here, before anything is written.
  if (text->size() > neural_graph::kMaxGraphFileBytes) {
    return ErrorChain::because(
        fmt::format("Graph '{}' is {} bytes as TOML, more than the {} bytes a graph file may hold",
                    graph->id, text->size(), neural_graph::kMaxGraphFileBytes));
  }

  if (const std::error_code error = base::replace_file(target, *text)) {
    return ErrorChain::because(error.message()).context("Failed to write graph file");
  }
  catalogue_logger()->info("💾 Saved runtime graph: {} to {}", graph->id, target.string());
  return bj::object{{"graph_id", graph->id}, {"location", "runtime"}};
}

}  // namespace

// Both look files up, read and write them: that runs on the graph file pool.
boost::asio::awaitable<base::Result<bj::value>> handle_graph_get(const GraphHandler& handler,
                                                                 bj::value params) {
  // Named rather than a temporary of the co_await: GCC destroys such temporaries twice.
  auto work = [&handler, params = std::move(params)] { return get_now(handler, params); };
  co_return co_await base::on_blocking_pool(std::move(work));
}

boost::asio::awaitable<base::Result<bj::value>> handle_graph_save(const GraphHandler& handler,
                                                                  bj::value params) {
  // Named rather than a temporary of the co_await: GCC destroys such temporaries twice.
  auto work = [&handler, params = std::move(params)] { return save_now(handler, params); };
  co_return co_await base::on_blocking_pool(std::move(work));
}

}  // namespace halvex::graph_handlers
