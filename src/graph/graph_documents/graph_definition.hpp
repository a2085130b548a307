#pragma once

// A deployment graph document: its `graph` table read into a `GraphDefinition`, and the reading
// of a whole document text into one.
//
// The graph loader, the graph handlers' parser and the optimisation suggestions all read
// documents through `parse_graph_definition_text`, so a document means the same to each of them.
// Reading is all or nothing; the record is only ever read, never written back.

#include "graph/graph_documents/decoding.hpp"
#include "graph/graph_documents/deployment_node.hpp"
#include "graph/graph_documents/enumerations.hpp"
#include "graph/graph_documents/graph_metadata.hpp"
#include "graph/graph_documents/tick_config.hpp"

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::graph_documents {

// The id of a document that gives none: "_unset". The graph loader replaces it by the stem of
// the file name; the readers here never do.
std::string default_graph_id();

struct GraphDefinition {
  // Checked as it is read; "_unset" when the document gives no id.
  std::string id = default_graph_id();
  std::string name;
  // Free text, never parsed as a version.
  std::string version;
  std::string description;
  GraphMetadata metadata;
  CoordinationMode coordination = kDefaultCoordinationMode;
  // None when the document has no `tick` table; a continuous run then uses TickConfig::kDefault.
  std::optional<TickConfig> tick;
  // Unordered: nothing keeps or reports the order of their entries.
  std::unordered_map<std::string, std::string> env;
  // In the order of the document's array.
  std::vector<DeploymentGraphNode> nodes;
  std::unordered_map<std::string, std::string> outputs;

  // The value of the document's key `graph`: a table (section, inline table or dotted keys)
  // whose keys are all optional. Keys are matched exactly; any other key is skipped with its
  // value. The first failing key fails the whole read, its name in front of the error's path.
  static Decoding<GraphDefinition> deserialize_toml(const toml::node& node);

  friend bool operator==(const GraphDefinition&, const GraphDefinition&) = default;
};

// The value of the key `nodes`: an array whose elements are node tables, read in order. Any
// other kind of value, a single [graph.nodes] table included, is refused; a failing element
// fails the read with its index as the first key of the path.
Decoding<std::vector<DeploymentGraphNode>> deployment_node_list_reader(const toml::node& node);

// The graph id rule: lowercase ASCII letters, digits, "-" and "_", at least one of them. None
// for a valid id; otherwise the refusal, "Graph ID cannot be empty" or "Graph ID must be
// lowercase alphanumeric with hyphens/underscores: <id>", without key path or position.
std::optional<DecodeError> graph_id_format_error(std::string_view id);

// A whole document text (UTF-8) read into its graph. A TOML syntax error is reported with its
// line and column; a document without a `graph` key is refused; every other root key is
// skipped. A failure inside the graph table names its key path from `graph` down.
Decoding<GraphDefinition> parse_graph_definition_text(std::string_view text);

}  // namespace halvex::graph_documents
