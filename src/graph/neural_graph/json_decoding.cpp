/*
 * Turns parsed JSON into graph records, from the whole graph down to its nodes, run configuration
 * and clock. The record readers share one path: json::record_fields matches the value against a
 * shape, read_members hands over the members found, and a switch on each member's position stores
 * it in a local record. Required members are checked after that, so in an object a present member
 * that does not read is reported before one that is missing. The clock and the deployment keys lie
 * outside the shapes and are looked up by name at the end. An error goes straight up and the local
 * record is dropped.
 */
#include "graph/neural_graph/json_decoding.hpp"

#include "graph/neural_graph/internal/member_order.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace halvex::neural_graph {

namespace {

using internal::read_members;
using internal::store;
using json::Decoded;

// The position of a name is both its place in the array form and its case in read_graph's switch,
// so they must change together. The 5 covers the required members, which have to stay first
// because read_graph tracks them in an array of five.
const json::RecordShape kGraphShape{"struct Graph",
                                    {"id", "version", "description", "nodes", "config",
                                     "coordination", "env", "genetics_tier", "composition_model"},
                                    5};

// The order matches the case numbers in read_graph_node, where the last name, at position 19,
// falls to the default branch. A name put in the middle would shift the later positions and
// misread nodes already written as arrays.
const json::RecordShape kGraphNodeShape{"struct GraphNode",
                                        {"id",
                                         "vantle",
                                         "output",
                                         "operation",
                                         "constraints",
                                         "depends_on",
                                         "capabilities",
                                         "capabilities_provided",
                                         "parameter_mappings",
                                         "action",
                                         "params",
                                         "node_type",
                                         "dependencies",
                                         "config",
                                         "outputs",
                                         "fallback",
                                         "cost_estimate_ms",
                                         "operation_dependencies",
                                         "gate",
                                         "compute_requirements"},
                                        1};

// All six count as required. read_graph_config also takes the name of a missing member from this
// list, by the same position.
const json::RecordShape kGraphConfigShape{
    "struct GraphConfig",
    {"deterministic", "parallel_phases", "max_parallelism", "timeout_total_ms",
     "checkpoint_enabled", "rollback_on_failure"},
    6};

const json::RecordShape kTickShape{
    "struct TickConfig", {"target_hz", "max_accumulator_ms", "budget_warning_ms"}, 1};

// A graph's clock: null (none), or the three numbers of TickConfig, by name or in that order;
// only the rate is required, the others take their defaults.
Decoded<std::optional<TickConfig>> read_optional_tick(const boost::json::value& value) {
  if (value.is_null()) return std::optional<TickConfig>();
  auto fields = json::record_fields(value, kTickShape);
  if (!fields) return fields.error();
  // Kept apart from the record, which starts as a copy of the defaults and so already holds a
  // rate: only an empty optional shows that none was given. With {"target_hz": 30,
  // "budget_warning_ms": 5} the result has rate 30, warning 5 and the default max_accumulator_ms.
  std::optional<double> target_hz;
  TickConfig tick = TickConfig::kDefault;
  auto read =
      read_members(value, *fields, kTickShape,
                   [&](std::size_t index, const boost::json::value& member) -> Decoded<void> {
                     switch (index) {
                       case 0:
                         return store(json::get_f64(member), target_hz);
                       case 1:
                         return store(json::get_f64(member), tick.max_accumulator_ms);
                       default:
                         return store(json::get_f64(member), tick.budget_warning_ms);
                     }
                   });
  if (!read) return read.error();
  if (!target_hz) return json::missing_field("target_hz");
  tick.target_hz = *target_hz;
  return std::optional<TickConfig>(tick);
}

// The nodes list: an array, read element by element; the first bad node's error is the error.
Decoded<std::vector<GraphNode>> read_graph_nodes(const boost::json::value& value) {
  if (!value.is_array()) return json::invalid_type(value, "a sequence");
  std::vector<GraphNode> nodes;
  nodes.reserve(value.get_array().size());
  // Array order becomes the order of the nodes in the graph. Ids are not compared, so two nodes
  // with the same id both stay, and an empty array gives an empty list that still counts as
  // present.
  for (const auto& element : value.get_array()) {
    auto node = read_graph_node(element);
    if (!node) return node.error();
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

}  // namespace

Decoded<GraphConfig> read_graph_config(const boost::json::value& value) {
  auto fields = json::record_fields(value, kGraphConfigShape);
  if (!fields) return fields.error();
  GraphConfig config;
  // GraphConfig starts with defaults in its fields, so a member left out would look like a given
  // one; these flags tell them apart.
  std::array<bool, 6> seen{};
  auto read = read_members(
      value, *fields, kGraphConfigShape,
      [&](std::size_t index, const boost::json::value& member) -> Decoded<void> {
        seen[index] = true;
        switch (index) {
          case 0:
            return store(json::get_bool(member), config.deterministic);
          case 1:
            return store(json::get_bool(member), config.parallel_phases);
          case 2:
            return store(read_usize(member), config.max_parallelism);
          case 3:
            return store(json::get_int<std::uint64_t>(member), config.timeout_total_ms);
          case 4:
            return store(json::get_bool(member), config.checkpoint_enabled);
          default:
            return store(json::get_bool(member), config.rollback_on_failure);
        }
      });
  if (!read) return read.error();
  // The first missing name in shape order is reported: {"deterministic": true} alone fails on
  // "parallel_phases", though four more are missing too.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return json::missing_field(kGraphConfigShape.members[i]);
  }
  return config;
}

Decoded<GraphNode> read_graph_node(const boost::json::value& value) {
  auto fields = json::record_fields(value, kGraphNodeShape);
  if (!fields) return fields.error();
  GraphNode node;
  bool has_id = false;
  // No case may rely on another member having been read: an object starts with "action" and ends
  // with "vantle" when it has them, while an array starts with "id".
  auto read = read_members(
      value, *fields, kGraphNodeShape,
      [&](std::size_t index, const boost::json::value& member) -> Decoded<void> {
        switch (index) {
          case 0:
            has_id = true;
            return store(json::get_string(member), node.id);
          case 1:
            return store(read_vantle_selector(member), node.vantle);
          case 2:
            return store(read_optional_string(member), node.output);
          case 3:
            return store(read_operation(member), node.operation);
          case 4:
            return store(read_constraints(member), node.constraints);
          case 5:
            return store(json::get_string_list(member), node.depends_on);
          case 6:
            return store(json::get_string_list(member), node.capabilities);
          case 7:
            return store(read_optional_string_map(member), node.capabilities_provided);
          case 8:
            return store(read_optional_nested_string_map(member), node.parameter_mappings);
          case 9:
            return store(read_optional_string(member), node.action);
          case 10:
            return store(read_json_map(member), node.params);
          case 11:
            return store(read_optional_string(member), node.node_type);
          case 12:
            return store(json::get_string_list(member), node.dependencies);
          case 13:
            return store(read_json_map(member), node.config);
          case 14:
            return store(types::read_node_outputs(member), node.outputs);
          case 15:
            return store(read_optional_string(member), node.fallback);
          case 16:
            return store(read_optional_u64(member), node.cost_estimate_ms);
          case 17:
            return store(json::get_string_list(member), node.operation_dependencies);
          case 18:
            return store(read_optional_string(member), node.gate);
          default:
            return store(read_compute_requirements(member), node.compute_requirements);
        }
      });
  if (!read) return read.error();
  if (!has_id) return json::missing_field("id");
  // The deployment keys are a member of the object form only: the array form keeps the twenty
  // members it has always had, in their places.
  if (const boost::json::object* object = value.if_object()) {
    if (const boost::json::value* deployment = object->if_contains("deployment")) {
      // Null counts as no keys and leaves the object empty. Anything else must be a map, whose
      // contents are kept as they are; GraphNode::read_deployment_node interprets them later, with
      // errors of its own.
      if (!deployment->is_null()) {
        auto kept = read_json_map(*deployment);
        if (!kept) return kept.error();
        node.deployment = std::move(*kept);
      }
    }
  }
  return node;
}

Decoded<Graph> read_graph(const boost::json::value& value) {
  auto fields = json::record_fields(value, kGraphShape);
  if (!fields) return fields.error();
  Graph graph;
  std::array<bool, 5> seen{};
  auto read = read_members(
      value, *fields, kGraphShape,
      [&](std::size_t index, const boost::json::value& member) -> Decoded<void> {
        // The four optional members have positions 5 to 8, past the end of the flags, so the bound
        // keeps them from writing outside the array.
        if (index < seen.size()) seen[index] = true;
        switch (index) {
          case 0:
            return store(json::get_string(member), graph.id);
          case 1:
            return store(json::get_string(member), graph.version);
          case 2:
            return store(json::get_string(member), graph.description);
          case 3:
            return store(read_graph_nodes(member), graph.nodes);
          case 4:
            return store(read_graph_config(member), graph.config);
          case 5:
            return store(read_optional_string(member), graph.coordination);
          case 6:
            return store(read_json_string_map(member), graph.env);
          case 7:
            return store(read_optional_genetics_tier(member), graph.genetics_tier);
          default:
            return store(read_optional_composition_model(member), graph.composition_model);
        }
      });
  if (!read) return read.error();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return json::missing_field(kGraphShape.members[i]);
  }
  // The clock is a member of the object form only: the array form keeps the nine members it has
  // always had, in their places.
  if (const boost::json::object* object = value.if_object()) {
    if (const boost::json::value* tick = object->if_contains("tick")) {
      // The shape does not hold this name, so a bad clock is reported only once the shape's nine
      // members have been read and the required ones found. Null is accepted and gives no clock.
      auto clock = read_optional_tick(*tick);
      if (!clock) return clock.error();
      graph.tick = *clock;
    }
    if (const boost::json::value* deployment = object->if_contains("deployment")) {
      // As for a node, null means no keys and the map is not interpreted here;
      // Graph::read_deployment_keys does that when a deployment run needs it.
      if (!deployment->is_null()) {
        auto kept = read_json_map(*deployment);
        if (!kept) return kept.error();
        graph.deployment = std::move(*kept);
      }
    }
  }
  return graph;
}

}  // namespace halvex::neural_graph
