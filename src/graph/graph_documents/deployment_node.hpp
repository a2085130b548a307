#pragma once

// One `[[graph.nodes]]` entry of a deployment graph document, and the node's open-ended
// settings table `config`.
//
// Every path that reads a deployment graph (the loader, the graph handlers, the optimisation
// suggestions) reads its nodes with these readers, so a node means the same everywhere. Keys are
// matched exactly; a key a node does not name is skipped, while a `config` table keeps every
// further key in `extra`. The node id is checked as it is read; relations between nodes
// (dependencies, duplicate ids, capability namespaces) are the structural checks' business.

#include "graph/graph_documents/decoding.hpp"
#include "graph/graph_documents/enumerations.hpp"
#include "graph/graph_documents/param_value.hpp"

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::graph_documents {

struct NodeConfig {
  // The vantle that should serve the node.
  std::optional<std::string> vantle;
  // A condition under which the node is skipped.
  std::optional<std::string> skip_if;
  std::optional<std::uint32_t> retry_count;
  std::optional<std::uint64_t> timeout_secs;
  // Every other key of the table with its value; never one of the four keys above.
  std::unordered_map<std::string, TomlValue> extra;

  // The value of a node's `config`: a table, or a bare date-time, which is taken in its marker
  // form (four empty fields and the marker key in `extra`, holding the date-time's text).
  static Decoding<NodeConfig> deserialize_toml(const toml::node& node);

  friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

struct DeploymentGraphNode {
  std::string id;
  std::string name;
  // Read from the key `type`.
  NodeType type = kDefaultNodeType;
  std::optional<std::string> capability;
  bool required = true;
  std::int32_t order = 0;
  // Ids of other nodes of the same graph, as written.
  std::vector<std::string> depends_on;
  std::optional<std::string> condition;
  NodeConfig config;
  ParamTable params;
  std::optional<std::string> feedback_to;
  // Milliseconds; negative and non-finite values are kept as written.
  std::optional<double> budget_ms;
  std::optional<std::string> fallback;
  std::optional<std::uint64_t> cost_estimate_ms;
  std::vector<std::string> operation_dependencies;
  std::optional<std::string> gate;

  // One element of the document's node list. It must be a table (a bare date-time is taken in
  // its marker form and so lacks `id`); `id` and `name` are required, `id` fails first.
  static Decoding<DeploymentGraphNode> deserialize_toml(const toml::node& node);

  friend bool operator==(const DeploymentGraphNode&, const DeploymentGraphNode&) = default;
};

// The node id rule: ASCII letters of either case, digits, "-" and "_", at least one of them.
// None for a valid id; otherwise the refusal, "Node ID cannot be empty" or "Node ID must be
// alphanumeric with hyphens/underscores: <id>", without key path or position.
std::optional<DecodeError> node_id_format_error(std::string_view id);

}  // namespace halvex::graph_documents
