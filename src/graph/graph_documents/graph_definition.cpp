#include "graph/graph_documents/graph_definition.hpp"

#include "graph/graph_documents/ids.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace halvex::graph_documents {

namespace {

// The keys of the graph table, in the order of the record's fields.
enum GraphKey : std::size_t {
  kGraphId,
  kGraphName,
  kVersion,
  kDescription,
  kMetadata,
  kCoordination,
  kTick,
  kEnv,
  kNodes,
  kOutputs,
  kGraphKeyCount,
};

constexpr std::array<std::string_view, kGraphKeyCount> kGraphKeys{
    "id",           "name", "version", "description", "metadata",
    "coordination", "tick", "env",     "nodes",       "outputs"};

std::optional<DecodeError> read_graph_field(GraphDefinition& graph, std::size_t key,
                                            const toml::node& value) {
  switch (key) {
    case kGraphId: {
      auto id = read_text(value);
      if (!id) return std::move(id.error());
      // Checked as soon as it is read, so no path that reads a graph can skip the rule; the
      // default id is never checked here, as only an id the document gives is.
      if (auto refused = graph_id_format_error(*id)) return std::move(*refused);
      graph.id = std::move(*id);
      return std::nullopt;
    }
    case kGraphName:
      return store(graph.name, read_text(value));
    case kVersion:
      return store(graph.version, read_text(value));
    case kDescription:
      return store(graph.description, read_text(value));
    case kMetadata:
      return store(graph.metadata, GraphMetadata::deserialize_toml(value));
    case kCoordination:
      return store(graph.coordination, read_word<CoordinationMode>(value, "CoordinationMode",
                                                                   coordination_mode_from_text));
    case kTick:
      return store(graph.tick, TickConfig::deserialize_toml(value));
    case kEnv:
      return store(graph.env, read_string_map(value));
    case kNodes:
      return store(graph.nodes, deployment_node_list_reader(value));
    case kOutputs:
      return store(graph.outputs, read_string_map(value));
    default:
      return std::nullopt;
  }
}

std::optional<std::size_t> graph_key_index(std::string_view key) {
  for (std::size_t i = 0; i < kGraphKeys.size(); ++i) {
    if (kGraphKeys[i] == key) return i;
  }
  return std::nullopt;
}

std::optional<toml::source_position> position_of(const toml::source_region& region) {
  if (region.begin.line == 0) return std::nullopt;
  return region.begin;
}

DecodeError syntax_error(const toml::parse_error& error) {
  return DecodeError{std::string(error.description()), {}, position_of(error.source())};
}

}  // namespace

std::string default_graph_id() { return "_unset"; }

std::optional<DecodeError> graph_id_format_error(std::string_view id) {
  auto checked = GraphId::parse(id);
  if (checked) return std::nullopt;
  return DecodeError{checked.error().message(), {}, std::nullopt};
}

Decoding<std::vector<DeploymentGraphNode>> deployment_node_list_reader(const toml::node& node) {
  const auto* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "a sequence");
  std::vector<DeploymentGraphNode> nodes;
  nodes.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto read = DeploymentGraphNode::deserialize_toml((*array)[i]);
    if (!read) return in_field(std::to_string(i), (*array)[i], std::move(read.error()));
    nodes.push_back(std::move(*read));
  }
  return nodes;
}

Decoding<GraphDefinition> GraphDefinition::deserialize_toml(const toml::node& node) {
  const auto* table = node.as_table();
  // An array of positional values or a date-time is no form of the document either; both are
  // refused with the other kinds.
  if (table == nullptr) return invalid_type(node, "struct GraphDefinition");

  GraphDefinition result;
  std::array<bool, kGraphKeyCount> seen{};
  for (const auto& [key, value] : *table) {
    const auto index = graph_key_index(key.str());
    if (!index) continue;
    // A TOML table never repeats a key; the check keeps the reader honest for other sources.
    if (seen[*index]) {
      return duplicate_field(key.str(), value);
    }
    seen[*index] = true;
    if (auto error = read_graph_field(result, *index, value)) {
      return in_field(key.str(), value, std::move(*error));
    }
  }
  return result;
}

Decoding<GraphDefinition> parse_graph_definition_text(std::string_view text) {
  // Parsed here rather than through the generic configuration helper so that a syntax error
  // keeps its line and column as a position, not only inside its text.
  toml::table root;
#if TOML_EXCEPTIONS
  try {
    root = toml::parse(text, std::string_view("graph"));
  } catch (const toml::parse_error& error) {
    return syntax_error(error);
  }
#else
  toml::parse_result parsed = toml::parse(text, std::string_view("graph"));
  if (!parsed) return syntax_error(parsed.error());
  root = std::move(parsed).table();
#endif

  const toml::node* graph = root.get("graph");
  if (graph == nullptr) return missing_field(root, "graph");
  auto read = GraphDefinition::deserialize_toml(*graph);
  if (!read) return in_field("graph", *graph, std::move(read.error()));
  return read;
}

}  // namespace halvex::graph_documents
