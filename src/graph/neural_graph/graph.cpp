#include "graph/neural_graph/graph.hpp"

#include "base/ascii_case.hpp"
#include "graph/graph_documents/ids.hpp"
#include "graph/neural_graph/encoding.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>

namespace halvex::neural_graph {

namespace {

template <class Enum>
json::Decoded<std::optional<Enum>> read_unit_variant(
    std::optional<Enum> (*from_text)(std::string_view),
    std::initializer_list<std::string_view> names, const boost::json::value& value) {
  const auto named = [&](std::string_view name) -> json::Decoded<std::optional<Enum>> {
    if (auto variant = from_text(name)) return std::optional<Enum>(*variant);
    return json::unknown_variant(name, names);
  };
  if (value.is_null()) return std::optional<Enum>();
  if (value.is_string()) return named(value.get_string());
  if (value.is_object()) {
    // A graph's JSON is read from its parsed value, which keeps the last of a repeated member,
    // for its records as for this tag.
    auto only = json::single_member(value, nullptr);
    if (!only) return only.error();
    const auto& entry = **only;
    auto variant = named(entry.key());
    if (!variant) return variant.error();
    if (!entry.value().is_null()) return json::invalid_type(entry.value(), "unit");
    return variant;
  }
  return json::invalid_type(value, "string or map");
}

const boost::json::value* find_in(const boost::json::object& map, std::string_view key) {
  return map.if_contains(key);
}

}  // namespace

json::Decoded<std::optional<GeneticsTier>> read_optional_genetics_tier(
    const boost::json::value& value) {
  return read_unit_variant(&genetics_tier_from_text, {"none", "tag", "mito_beacon", "nuclear"},
                           value);
}

json::Decoded<std::optional<CompositionModel>> read_optional_composition_model(
    const boost::json::value& value) {
  return read_unit_variant(&composition_model_from_text, {"nucleated", "vellix"}, value);
}

bool Graph::is_continuous() const {
  return coordination && base::equals_ignoring_ascii_case(*coordination, "continuous");
}

const boost::json::value* GraphNode::lookup_param(std::string_view key) const {
  const auto search = [this](std::string_view name) -> const boost::json::value* {
    if (operation) {
      if (const auto* found = find_in(operation->params, name)) return found;
    }
    if (const auto* found = find_in(params, name)) return found;
    return find_in(config, name);
  };
  if (const auto* found = search(key)) return found;
  // Older documents name the vantle of a node "vantle" where handlers ask for "vantle_name".
  if (key == "vantle_name") return search("vantle");
  return nullptr;
}

namespace {

using base::ErrorChain;

// `keys` as the TOML table a deployment reader reads; `what` names the table in the error.
base::Result<toml::table> deployment_table(const boost::json::object& keys, std::string_view what) {
  auto table = json_to_toml_table(keys);
  if (!table) return std::move(table).error().context(fmt::format("Invalid {}", what));
  return table;
}

}  // namespace

base::Result<graph_documents::GraphDefinition> Graph::read_deployment_keys() const {
  auto table = deployment_table(deployment, "graph.deployment");
  if (!table) return std::move(table).error();
  auto read = graph_documents::GraphDefinition::deserialize_toml(*table);
  if (!read)
    return ErrorChain::because(read.error().describe()).context("Invalid graph.deployment");
  return std::move(*read);
}

base::Result<graph_documents::DeploymentGraphNode> GraphNode::read_deployment_node(
    std::size_t index) const {
  if (deployment.empty()) return to_deployment_node(index);
  const std::string what = fmt::format("deployment keys of node '{}'", id);
  auto table = deployment_table(deployment, what);
  if (!table) return std::move(table).error();
  // The fields the node carries itself stand beside its kept keys, so that they read as the
  // document's own node table did.
  table->insert_or_assign("id",
                          graph_documents::NodeId::parse(id) ? id : fmt::format("node-{}", index));
  const auto text_list = [](const std::vector<std::string>& list) {
    toml::array array;
    for (const std::string& text : list) array.push_back(text);
    return array;
  };
  table->insert_or_assign("depends_on", text_list(depends_on));
  table->insert_or_assign("operation_dependencies", text_list(operation_dependencies));
  if (fallback) table->insert_or_assign("fallback", *fallback);
  if (gate) table->insert_or_assign("gate", *gate);
  if (cost_estimate_ms) {
    if (*cost_estimate_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return ErrorChain::because("u64 value was too large")
          .context(fmt::format("Invalid {}", what));
    }
    table->insert_or_assign("cost_estimate_ms", static_cast<std::int64_t>(*cost_estimate_ms));
  }
  auto read = graph_documents::DeploymentGraphNode::deserialize_toml(*table);
  if (!read) {
    return ErrorChain::because(read.error().describe()).context(fmt::format("Invalid {}", what));
  }
  return std::move(*read);
}

graph_documents::DeploymentGraphNode GraphNode::to_deployment_node(std::size_t index) const {
  if (!deployment.empty()) {
    if (auto read = read_deployment_node(index)) return std::move(*read);
  }
  graph_documents::DeploymentGraphNode node;
  // The capability: an explicit string "capability" parameter of the operation, else the
  // operation's name unless it is the generic "capability_call", else the first capability the
  // node lists.
  bool from_capabilities = !operation;
  if (operation) {
    const auto* named = operation->params.if_contains("capability");
    if (named != nullptr && named->is_string()) {
      node.capability = std::string(named->get_string());
    } else if (operation->name == "capability_call") {
      from_capabilities = true;
    } else {
      node.capability = operation->name;
    }
  }
  if (from_capabilities && !capabilities.empty()) node.capability = capabilities.front();

  node.id = graph_documents::NodeId::parse(id) ? id : fmt::format("node-{}", index);
  node.name = id;
  node.order = index <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                   ? static_cast<std::int32_t>(index)
                   : 0;
  node.depends_on = depends_on;
  node.operation_dependencies = operation_dependencies;
  node.fallback = fallback;
  node.gate = gate;
  node.cost_estimate_ms = cost_estimate_ms;
  // The remaining fields keep the deployment node's defaults: a required capability node with
  // no condition, feedback, budget, settings or parameters.
  return node;
}

}  // namespace halvex::neural_graph
