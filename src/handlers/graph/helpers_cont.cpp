/*
 * Checks request parameters and turns graph text into a deployment graph. load_coordinated_graph
 * chains the steps: take the id from the params, find the file, read its text, parse it, compare
 * its coordination. Each step returns at once on failure, so the first problem decides the message
 * the caller sees. Parsing prefers the deployment form and falls back to converting a neural graph
 * node by node. No state is kept between calls.
 */
#include "handlers/graph/helpers_cont.hpp"

#include "base/toml_text.hpp"
#include "graph/neural_graph/parsing.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <utility>

namespace halvex::graph_handlers {

namespace json = boost::json;
using base::ErrorChain;

namespace {

// A neural graph's id is kept only when it is a valid deployment graph id.
bool usable_graph_id(std::string_view id) {
  // Allowed are ASCII lowercase letters, digits, "_" and "-": "web-01" passes, while "Web 01"
  // fails at its first character. An empty id is refused here because the loop would accept it.
  if (id.empty()) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z by arithmetic, independent of the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

graph_documents::CoordinationMode coordination_of(const std::optional<std::string>& text) {
  using graph_documents::CoordinationMode;
  // A missing word and an unknown one both end as sequential: "Pipeline" gives pipeline, while
  // "dag" falls through to the last line. A misspelt mode therefore shows up later as a
  // coordination mismatch, not as a parse error.
  if (!text) return CoordinationMode::sequential;
  if (equals_ignoring_ascii_case(*text, "parallel")) return CoordinationMode::parallel;
  if (equals_ignoring_ascii_case(*text, "conditional_dag")) {
    return CoordinationMode::conditional_dag;
  }
  if (equals_ignoring_ascii_case(*text, "pipeline")) return CoordinationMode::pipeline;
  if (equals_ignoring_ascii_case(*text, "continuous")) return CoordinationMode::continuous;
  return CoordinationMode::sequential;
}

}  // namespace

base::Result<std::string> require_session_id(const json::value& params) {
  if (params.is_null()) return ErrorChain::because("Missing parameters");
  // if_object gives a null pointer for an array, number or text, so such params take the same
  // "Missing session_id" path as an object without the member.
  const json::object* object = params.if_object();
  const json::value* id = object ? object->if_contains("session_id") : nullptr;
  if (id == nullptr || !id->is_string()) return ErrorChain::because("Missing session_id");
  return std::string(id->get_string());
}

base::Result<graph_documents::DeploymentGraph> parse_deployment_graph(std::string_view text,
                                                                      std::string_view name) {
  // The failure of this first reader is dropped; when both readers refuse the text, the error
  // carries the neural reader's cause alone.
  if (auto definition = graph_documents::parse_graph_definition_text(text)) {
    return graph_documents::DeploymentGraph(std::move(*definition));
  }
  auto neural = neural_graph::parse_neural_graph_toml(text);
  if (!neural) {
    return std::move(neural.error())
        .context(fmt::format("Failed to parse graph '{}' as either DeploymentGraph or neural Graph",
                             name));
  }
  graph_documents::GraphDefinition definition;
  // An id such as "My Graph" is replaced by the default, so the id of the converted graph can
  // differ from the one in the document.
  definition.id = usable_graph_id(neural->id) ? neural->id : graph_documents::default_graph_id();
  // The neural description fills both the name here and the description below.
  definition.name = neural->description;
  definition.version = neural->version;
  definition.description = neural->description;
  definition.metadata.genetics_tier = neural->genetics_tier;
  definition.metadata.composition_model = neural->composition_model;
  definition.coordination = coordination_of(neural->coordination);
  definition.env.insert(neural->env.begin(), neural->env.end());
  for (std::size_t index = 0; index < neural->nodes.size(); ++index) {
    // Nodes keep their document order, and each conversion is given the node's position, counted
    // from 0.
    definition.nodes.push_back(neural->nodes[index].to_deployment_node(index));
  }
  return graph_documents::DeploymentGraph(std::move(definition));
}

base::Result<CoordinatedGraph> load_coordinated_graph(const GraphHandler& handler,
                                                      const json::value& params,
                                                      graph_documents::CoordinationMode wanted) {
  if (params.is_null()) return ErrorChain::because("Missing parameters");
  const json::object* object = params.if_object();
  const json::value* id = object ? object->if_contains("graph_id") : nullptr;
  if (id == nullptr || !id->is_string()) return ErrorChain::because("Missing graph_id");
  // An owned copy, since it is used in the messages below and finally moved into the result.
  std::string graph_id(id->get_string());

  const auto file = find_graph_file(handler, graph_id);
  if (!file) {
    return ErrorChain::because(fmt::format("Graph '{}' not found in nucleus ({}) or runtime ({})",
                                           graph_id, handler.graphs_dir.string(),
                                           handler.runtime_graphs_dir.string()));
  }
  auto text = base::read_utf8_file(file->native());
  if (!text) {
    return ErrorChain::because(text.error().message)
        .context(fmt::format("Failed to read: {}", file->string()));
  }
  auto graph = parse_deployment_graph(*text, graph_id);
  if (!graph) return std::move(graph).error();
  // Compared after parsing because a converted neural graph gets its mode only there: one without
  // a coordination counts as sequential and is refused when pipeline is wanted.
  if (graph->coordination != wanted) {
    return ErrorChain::because(fmt::format("Graph '{}' has coordination '{}', not {}", graph_id,
                                           graph_documents::display_name(graph->coordination),
                                           graph_documents::display_name(wanted)));
  }
  // The id as requested travels beside the graph, because the graph's own id may have been
  // replaced by the default during conversion.
  return CoordinatedGraph{std::move(graph_id), std::move(*graph)};
}

}  // namespace halvex::graph_handlers
