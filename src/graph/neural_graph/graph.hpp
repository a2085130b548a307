#pragma once

// The neural graph: the graph shape the graph executor runs. A header, the nodes in document
// order, the execution settings, and the optional declarations of coordination, environment,
// genetics tier and composition model.

#include "base/error_chain.hpp"
#include "graph/graph_documents/deployment_node.hpp"
#include "graph/graph_documents/enumerations.hpp"
#include "graph/graph_documents/graph_definition.hpp"
#include "graph/graph_documents/tick_config.hpp"
#include "graph/neural_graph/node_records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_graph {

// The enumeration words are shared with the deployment graph reader; the neural graph keeps
// its coordination as free text and uses only the tier and the composition model.
using graph_documents::composition_model_from_text;
using graph_documents::CompositionModel;
using graph_documents::coordination_mode_from_text;
using graph_documents::CoordinationMode;
using graph_documents::display_name;
using graph_documents::genetics_tier_from_text;
using graph_documents::GeneticsTier;
using graph_documents::text_form;

using graph_documents::TickConfig;

// The JSON form of a declared tier or model: null (none declared), the variant's name, or an
// object whose single key names the variant and holds null.
json::Decoded<std::optional<GeneticsTier>> read_optional_genetics_tier(
    const boost::json::value& value);
json::Decoded<std::optional<CompositionModel>> read_optional_composition_model(
    const boost::json::value& value);

struct GraphConfig {
  bool deterministic = true;
  bool parallel_phases = true;
  std::uint64_t max_parallelism = 3;
  std::uint64_t timeout_total_ms = 60000;
  bool checkpoint_enabled = false;
  bool rollback_on_failure = true;

  friend bool operator==(const GraphConfig&, const GraphConfig&) = default;
};

struct GraphNode {
  std::string id;
  std::optional<VantleSelector> vantle;
  std::optional<std::string> output;
  std::optional<Operation> operation;
  std::optional<Constraints> constraints;
  std::vector<std::string> depends_on;
  std::vector<std::string> capabilities;
  // semantic method → the provider's method
  std::optional<StringMap> capabilities_provided;
  // semantic method → (semantic parameter → the provider's parameter)
  std::optional<std::map<std::string, StringMap>> parameter_mappings;
  std::optional<std::string> action;
  boost::json::object params;
  std::optional<std::string> node_type;
  std::vector<std::string> dependencies;
  boost::json::object config;
  std::vector<NodeOutput> outputs;
  std::optional<std::string> fallback;
  std::optional<std::uint64_t> cost_estimate_ms;
  std::vector<std::string> operation_dependencies;
  // Absent or "local": this gate; "auto": chosen from compute_requirements; else a gate name.
  std::optional<std::string> gate;
  std::optional<ComputeRequirements> compute_requirements;
  // A node read from a deployment document keeps here, as the document wrote them (date-times in
  // their marker form), the keys of its table that a deployment run reads and the fields above
  // do not carry: name, type, capability, required, order, condition, config, params,
  // feedback_to and budget_ms. Empty for every other node. A continuous or pipeline run reads the
  // node from them, so that a graph written again runs as its document did.
  boost::json::object deployment;

  // The node's parameter under `key`: the operation's params first, then the node's params,
  // then its config. "vantle_name" found nowhere is looked up once more as "vantle".
  const boost::json::value* lookup_param(std::string_view key) const;

  // The node as a node of a deployment graph, for the handlers that run either graph shape.
  // `index` is the node's position in its graph: it becomes the id when the node's own id is not
  // a valid deployment node id. A node with `deployment` keys is read from them with its id, its
  // dependencies, fallback, gate and cost estimate, as the deployment reader reads a node table,
  // and fails as it fails. Any other node never fails: the index becomes its order and only the
  // capability, the dependencies, the fallback, the gate and the cost estimate carry over.
  base::Result<graph_documents::DeploymentGraphNode> read_deployment_node(std::size_t index) const;

  // The same, never failing: a node whose `deployment` keys do not read is taken as a node
  // without them.
  graph_documents::DeploymentGraphNode to_deployment_node(std::size_t index) const;

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct Graph {
  std::string id;
  std::string version;
  std::string description;
  std::vector<GraphNode> nodes;
  GraphConfig config;
  // Free text: "continuous" in any ASCII case and exactly "pipeline" select special handling.
  std::optional<std::string> coordination;
  StringMap env;
  std::optional<GeneticsTier> genetics_tier;
  std::optional<CompositionModel> composition_model;
  // The clock of a continuous run, as the graph's `tick` table gives it; none without one (a
  // continuous run then uses TickConfig::kDefault). Kept so that a graph written again (saved,
  // handed out) runs at the rate it was written with.
  std::optional<TickConfig> tick;
  // A graph read from a deployment document keeps here, as the document wrote them, the keys of
  // its graph table that the fields above have no place for: name, metadata and outputs. Empty
  // for every other graph.
  boost::json::object deployment;

  bool is_continuous() const;

  // The graph's `deployment` keys read as the deployment reader reads a graph table: the name,
  // metadata and outputs a deployment run of the graph has. Fails as that reader fails.
  base::Result<graph_documents::GraphDefinition> read_deployment_keys() const;

  friend bool operator==(const Graph&, const Graph&) = default;
};

}  // namespace halvex::neural_graph
