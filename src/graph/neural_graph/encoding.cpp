/*
 * Turns a graph into a JSON value or a TOML table, and such a table into document text. The two
 * forms are built by parallel helpers, so a member added to one needs its twin in the other. The
 * JSON side reports no failure and sorts the finished graph in one last pass; the TOML side hands
 * the first error up through its callers and gets its order from the table type. Open JSON maps go
 * through mutually recursive converters. The text step returns only what parses again.
 */
#include "graph/neural_graph/encoding.hpp"

#include "base/json/number.hpp"
#include "base/json/values.hpp"
#include "base/toml_text.hpp"

#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

namespace halvex::neural_graph {

namespace {

using base::ErrorChain;
using base::Result;

// ---- JSON ---------------------------------------------------------------------------------

boost::json::object text_map(const StringMap& map) {
  boost::json::object object;
  for (const auto& [key, text] : map) object.emplace(key, text);
  return object;
}

// Boost.JSON objects keep insertion order; the written graph lists members by name, so every
// object is rebuilt with its members sorted, at any depth.
boost::json::value sorted(boost::json::value value) {
  // Array elements keep their positions; only the objects inside them are reordered. Scalars pass
  // both tests and come back unchanged.
  if (auto* array = value.if_array()) {
    for (boost::json::value& element : *array) element = sorted(std::move(element));
    return value;
  }
  auto* object = value.if_object();
  if (object == nullptr) return value;
  // Pointers are sorted because a key_value_pair cannot be assigned, so the members cannot be
  // permuted in place. They stay valid only while the source object gains or loses no member.
  std::vector<boost::json::key_value_pair*> members;
  members.reserve(object->size());
  for (auto& member : *object) members.push_back(&member);
  // Byte order puts upper case before lower: "Zeta", "alpha", "beta". Keys are unique within an
  // object, so an unstable sort is enough.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  boost::json::object ordered;
  ordered.reserve(members.size());
  // The recursive call sorts a value before it is inserted, so nested objects are finished before
  // their parent. Recursion goes as deep as the data is nested.
  for (auto* member : members) ordered.emplace(member->key(), sorted(std::move(member->value())));
  return ordered;
}

boost::json::object selector_json(const VantleSelector& selector) {
  return {{"by_capability", json::value_or_null(selector.by_capability)},
          {"by_name", json::value_or_null(selector.by_name)}};
}

// Unlike the selector's members, an unset target or environment has no key here, not a null. An
// environment that is set but empty still appears, as an empty object.
boost::json::object operation_json(const Operation& operation) {
  boost::json::object object{{"name", operation.name}};
  if (operation.target) object.emplace("target", *operation.target);
  object.emplace("params", operation.params);
  if (operation.environment) object.emplace("environment", text_map(*operation.environment));
  return object;
}

// Both keys are written whatever is set: constraints with neither value give {"timeout_ms": null,
// "retry": null}.
boost::json::object constraints_json(const Constraints& constraints) {
  boost::json::object object{{"timeout_ms", json::value_or_null(constraints.timeout_ms)}};
  if (constraints.retry) {
    object.emplace("retry", boost::json::object{{"max_attempts", constraints.retry->max_attempts},
                                                {"backoff_ms", constraints.retry->backoff_ms}});
  } else {
    object.emplace("retry", nullptr);
  }
  return object;
}

boost::json::object requirements_json(const ComputeRequirements& requirements) {
  // JSON has no NaN or infinity, so max_load starts as null and only a finite number replaces it:
  // 0.75 stays 0.75, infinity gives null.
  boost::json::value max_load = nullptr;
  if (std::isfinite(requirements.max_load)) max_load = requirements.max_load;
  return {{"min_vram_mb", requirements.min_vram_mb},
          {"min_ram_gb", requirements.min_ram_gb},
          {"min_cpu_cores", requirements.min_cpu_cores},
          {"capability", json::value_or_null(requirements.capability)},
          {"max_load", std::move(max_load)}};
}

template <class Record, class Write>
boost::json::value optional_record(const std::optional<Record>& record, Write write) {
  if (!record) return nullptr;
  return write(*record);
}

// A key renamed here must be renamed in node_toml too, since both forms share their member names.
boost::json::object node_json(const GraphNode& node) {
  boost::json::object object;
  object.emplace("id", node.id);
  object.emplace("vantle", optional_record(node.vantle, selector_json));
  object.emplace("output", json::value_or_null(node.output));
  object.emplace("operation", optional_record(node.operation, operation_json));
  object.emplace("constraints", optional_record(node.constraints, constraints_json));
  object.emplace("depends_on", json::text_array(node.depends_on));
  object.emplace("capabilities", json::text_array(node.capabilities));
  object.emplace("capabilities_provided", optional_record(node.capabilities_provided, text_map));
  object.emplace("parameter_mappings",
                 optional_record(node.parameter_mappings, [](const auto& mappings) {
                   // The result has two levels: {"send": {"body": "payload"}} has the method
                   // outside and its text map inside.
                   boost::json::object outer;
                   for (const auto& [method, map] : mappings) outer.emplace(method, text_map(map));
                   return outer;
                 }));
  object.emplace("action", json::value_or_null(node.action));
  object.emplace("params", node.params);
  object.emplace("node_type", json::value_or_null(node.node_type));
  object.emplace("dependencies", json::text_array(node.dependencies));
  object.emplace("config", node.config);
  boost::json::array outputs;
  for (const NodeOutput& output : node.outputs) {
    outputs.emplace_back(boost::json::object{{"name", output.name}, {"type", output.type}});
  }
  object.emplace("outputs", std::move(outputs));
  object.emplace("fallback", json::value_or_null(node.fallback));
  object.emplace("cost_estimate_ms", json::value_or_null(node.cost_estimate_ms));
  object.emplace("operation_dependencies", json::text_array(node.operation_dependencies));
  object.emplace("gate", json::value_or_null(node.gate));
  object.emplace("compute_requirements",
                 optional_record(node.compute_requirements, requirements_json));
  // Only a node read from a deployment document has these keys: every other node's value stays
  // as it always was.
  if (!node.deployment.empty()) object.emplace("deployment", node.deployment);
  return object;
}

// ---- TOML ---------------------------------------------------------------------------------

// TOML integers are signed 64-bit.
Result<std::int64_t> toml_integer(std::uint64_t number) {
  // The test comes before the cast, which would turn a large count negative: 9223372036854775807
  // passes, 9223372036854775808 fails.
  if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return ErrorChain::because("u64 value was too large");
  }
  return static_cast<std::int64_t>(number);
}

// Puts `count` under `key`; a count too large for TOML fails.
Result<void> put_count(toml::table& table, std::string_view key, std::uint64_t count) {
  auto integer = toml_integer(count);
  if (!integer) return integer.error();
  table.insert_or_assign(key, *integer);
  return {};
}

// Unset text leaves no key, because TOML has no null; text that is set but empty is still written.
void put_text(toml::table& table, std::string_view key, const std::optional<std::string>& text) {
  if (text) table.insert_or_assign(key, *text);
}

toml::array toml_text_list(const std::vector<std::string>& list) {
  toml::array array;
  array.reserve(list.size());
  for (const std::string& text : list) array.push_back(text);
  return array;
}

toml::table toml_text_map(const StringMap& map) {
  toml::table table;
  for (const auto& [key, text] : map) table.insert_or_assign(key, text);
  return table;
}

// Declared ahead because convert_json calls both, and both call convert_json for their elements.
Result<toml::array> toml_array(const boost::json::array& array);
Result<toml::table> toml_map(const boost::json::object& object);

// One JSON value of a node's open maps. The converted value is handed to `put`, which places it
// in the enclosing table or array.
template <class Put>
Result<void> convert_json(const boost::json::value& value, Put put) {
  // `put` runs once on success and not at all on failure, so no half-converted value is stored. It
  // must accept each type passed below, hence the generic lambdas of the callers.
  switch (value.kind()) {
    // A null is refused, not skipped: skipping would shift later array elements and lose a key
    // from a map.
    case boost::json::kind::null:
      return ErrorChain::because("unsupported unit type");
    case boost::json::kind::bool_:
      put(value.get_bool());
      return {};
    case boost::json::kind::int64:
      put(value.get_int64());
      return {};
    // The kind depends on how the value was made, not on its size: one built from an unsigned 5
    // lands here and fits, while 2^63 does not.
    case boost::json::kind::uint64: {
      auto integer = toml_integer(value.get_uint64());
      if (!integer) return integer.error();
      put(*integer);
      return {};
    }
    case boost::json::kind::double_: {
      // Infinities pass unchanged, as TOML can write them. A double of 2.0 stays a float and does
      // not become the integer 2.
      const double number = value.get_double();
      // TOML has one NaN; whatever sign bit the value carried is dropped.
      put(std::isnan(number) ? std::numeric_limits<double>::quiet_NaN() : number);
      return {};
    }
    case boost::json::kind::string:
      put(std::string(value.get_string()));
      return {};
    case boost::json::kind::array: {
      auto array = toml_array(value.get_array());
      if (!array) return array.error();
      put(std::move(*array));
      return {};
    }
    case boost::json::kind::object: {
      auto table = toml_map(value.get_object());
      if (!table) return table.error();
      put(std::move(*table));
      return {};
    }
  }
  return {};
}

Result<toml::array> toml_array(const boost::json::array& array) {
  toml::array converted;
  converted.reserve(array.size());
  for (const boost::json::value& element : array) {
    // Elements may differ in kind: [1, "a", {"b": true}] becomes a mixed array, which toml++
    // permits.
    auto done = convert_json(element, [&](auto&& item) { converted.push_back(std::move(item)); });
    // toml::array would take the error as an element; say which side is meant.
    if (!done) return Result<toml::array>(boost::system::in_place_error, done.error());
  }
  return converted;
}

Result<toml::table> toml_map(const boost::json::object& object) {
  toml::table converted;
  for (const auto& member : object) {
    // The explicit std::string_view is needed where Boost.JSON uses a string view type of its own.
    // The table copies the key, so it may outlive the source object.
    auto done = convert_json(member.value(), [&](auto&& item) {
      converted.insert_or_assign(std::string_view(member.key()), std::move(item));
    });
    if (!done) return done.error();
  }
  return converted;
}

// With neither text set the table is empty, and node_toml still writes it, which keeps an empty
// selector distinct from no selector.
toml::table selector_toml(const VantleSelector& selector) {
  toml::table table;
  put_text(table, "by_capability", selector.by_capability);
  put_text(table, "by_name", selector.by_name);
  return table;
}

Result<toml::table> operation_toml(const Operation& operation) {
  toml::table table;
  table.insert_or_assign("name", operation.name);
  put_text(table, "target", operation.target);
  // params is written even when empty. It is the only part of an operation that can fail, through
  // a null or an oversized number inside it.
  auto params = toml_map(operation.params);
  if (!params) return params.error();
  table.insert_or_assign("params", std::move(*params));
  if (operation.environment) {
    table.insert_or_assign("environment", toml_text_map(*operation.environment));
  }
  return table;
}

Result<toml::table> constraints_toml(const Constraints& constraints) {
  toml::table table;
  if (constraints.timeout_ms) {
    if (auto put = put_count(table, "timeout_ms", *constraints.timeout_ms); !put) {
      return put.error();
    }
  }
  if (constraints.retry) {
    toml::table retry;
    // The braces forbid narrowing, so this compiles only while the whole range of max_attempts
    // fits a signed 64-bit integer. backoff_ms is checked at run time instead.
    retry.insert_or_assign("max_attempts", std::int64_t{constraints.retry->max_attempts});
    if (auto put = put_count(retry, "backoff_ms", constraints.retry->backoff_ms); !put) {
      return put.error();
    }
    table.insert_or_assign("retry", std::move(retry));
  }
  return table;
}

Result<toml::table> requirements_toml(const ComputeRequirements& requirements) {
  toml::table table;
  // The first pair names its type and the others take it, which widens the counts to 64 bits for
  // one shared range check. The first oversized count in this order ends the conversion.
  for (const auto& [key, count] :
       {std::pair<std::string_view, std::uint64_t>{"min_vram_mb", requirements.min_vram_mb},
        {"min_ram_gb", requirements.min_ram_gb},
        {"min_cpu_cores", requirements.min_cpu_cores}}) {
    if (auto put = put_count(table, key, count); !put) return put.error();
  }
  put_text(table, "capability", requirements.capability);
  // An infinite load stays a float here, where requirements_json gives null. A NaN loses its sign,
  // so it is not written as a negative one.
  const double load = requirements.max_load;
  table.insert_or_assign("max_load",
                         std::isnan(load) ? std::numeric_limits<double>::quiet_NaN() : load);
  return table;
}

// Unset optional members are left out, while plain lists, params and config are written even when
// empty. Errors go up unchanged, without the node's id or the key they came from.
Result<toml::table> node_toml(const GraphNode& node) {
  toml::table table;
  table.insert_or_assign("id", node.id);
  if (node.vantle) table.insert_or_assign("vantle", selector_toml(*node.vantle));
  put_text(table, "output", node.output);
  if (node.operation) {
    auto operation = operation_toml(*node.operation);
    if (!operation) return operation.error();
    table.insert_or_assign("operation", std::move(*operation));
  }
  if (node.constraints) {
    auto constraints = constraints_toml(*node.constraints);
    if (!constraints) return constraints.error();
    table.insert_or_assign("constraints", std::move(*constraints));
  }
  table.insert_or_assign("depends_on", toml_text_list(node.depends_on));
  table.insert_or_assign("capabilities", toml_text_list(node.capabilities));
  if (node.capabilities_provided) {
    table.insert_or_assign("capabilities_provided", toml_text_map(*node.capabilities_provided));
  }
  if (node.parameter_mappings) {
    toml::table outer;
    for (const auto& [method, map] : *node.parameter_mappings) {
      outer.insert_or_assign(method, toml_text_map(map));
    }
    table.insert_or_assign("parameter_mappings", std::move(outer));
  }
  put_text(table, "action", node.action);
  // A null in here fails the whole graph, though the JSON form carries it: {"limit": null} passes
  // through node_json and ends the conversion here.
  auto params = toml_map(node.params);
  if (!params) return params.error();
  table.insert_or_assign("params", std::move(*params));
  put_text(table, "node_type", node.node_type);
  table.insert_or_assign("dependencies", toml_text_list(node.dependencies));
  auto config = toml_map(node.config);
  if (!config) return config.error();
  table.insert_or_assign("config", std::move(*config));
  toml::array outputs;
  for (const NodeOutput& output : node.outputs) {
    outputs.push_back(toml::table{{"name", output.name}, {"type", output.type}});
  }
  table.insert_or_assign("outputs", std::move(outputs));
  put_text(table, "fallback", node.fallback);
  if (node.cost_estimate_ms) {
    if (auto put = put_count(table, "cost_estimate_ms", *node.cost_estimate_ms); !put) {
      return put.error();
    }
  }
  table.insert_or_assign("operation_dependencies", toml_text_list(node.operation_dependencies));
  put_text(table, "gate", node.gate);
  if (node.compute_requirements) {
    auto requirements = requirements_toml(*node.compute_requirements);
    if (!requirements) return requirements.error();
    table.insert_or_assign("compute_requirements", std::move(*requirements));
  }
  // The same test as in node_json, so both forms agree on whether the key is present. A null
  // inside fails as it does in params.
  if (!node.deployment.empty()) {
    auto deployment = toml_map(node.deployment);
    if (!deployment) return deployment.error();
    table.insert_or_assign("deployment", std::move(*deployment));
  }
  return table;
}

// The flags go in directly; only the two counts can fail, when one is 2^63 or more.
Result<toml::table> config_toml(const GraphConfig& config) {
  toml::table table;
  table.insert_or_assign("deterministic", config.deterministic);
  table.insert_or_assign("parallel_phases", config.parallel_phases);
  if (auto put = put_count(table, "max_parallelism", config.max_parallelism); !put) {
    return put.error();
  }
  if (auto put = put_count(table, "timeout_total_ms", config.timeout_total_ms); !put) {
    return put.error();
  }
  table.insert_or_assign("checkpoint_enabled", config.checkpoint_enabled);
  table.insert_or_assign("rollback_on_failure", config.rollback_on_failure);
  return table;
}

}  // namespace

// Subscripting creates or replaces the member, so an object that already holds "genetics_tier"
// gets the new value, where emplace would keep the old one.
void json_put_genetics_tier(boost::json::object& object, std::optional<GeneticsTier> tier) {
  if (tier) {
    object["genetics_tier"] = text_form(*tier);
  } else {
    object["genetics_tier"] = nullptr;
  }
}

void json_put_composition_model(boost::json::object& object,
                                std::optional<CompositionModel> model) {
  if (model) {
    object["composition_model"] = text_form(*model);
  } else {
    object["composition_model"] = nullptr;
  }
}

base::Result<toml::table> json_to_toml_table(const boost::json::object& object) {
  return toml_map(object);
}

// Called alone, this and the config overload below keep their insertion order; sorting is the last
// step of the graph overload.
boost::json::value to_json_value(const GraphNode& node) { return node_json(node); }

boost::json::value to_json_value(const GraphConfig& config) {
  return boost::json::object{{"deterministic", config.deterministic},
                             {"parallel_phases", config.parallel_phases},
                             {"max_parallelism", config.max_parallelism},
                             {"timeout_total_ms", config.timeout_total_ms},
                             {"checkpoint_enabled", config.checkpoint_enabled},
                             {"rollback_on_failure", config.rollback_on_failure}};
}

boost::json::value to_json_value(const Graph& graph) {
  boost::json::object object;
  object.emplace("id", graph.id);
  object.emplace("version", graph.version);
  object.emplace("description", graph.description);
  boost::json::array nodes;
  nodes.reserve(graph.nodes.size());
  // Nodes keep their order in the graph: the final sort reorders the members of objects, not the
  // elements of arrays.
  for (const GraphNode& node : graph.nodes) nodes.emplace_back(node_json(node));
  object.emplace("nodes", std::move(nodes));
  object.emplace("config", to_json_value(graph.config));
  object.emplace("coordination", json::value_or_null(graph.coordination));
  object.emplace("env", text_map(graph.env));
  json_put_genetics_tier(object, graph.genetics_tier);
  json_put_composition_model(object, graph.composition_model);
  // Only a graph with a clock shows one: every other graph's value stays as it always was.
  if (graph.tick) {
    object.emplace("tick",
                   boost::json::object{
                       {"budget_warning_ms", json::finite_or_null(graph.tick->budget_warning_ms)},
                       {"max_accumulator_ms", json::finite_or_null(graph.tick->max_accumulator_ms)},
                       {"target_hz", json::finite_or_null(graph.tick->target_hz)}});
  }
  if (!graph.deployment.empty()) object.emplace("deployment", graph.deployment);
  // Sorting must stay last, since a member added afterwards would fall outside the order. One call
  // covers the nodes, the config and the copied maps, as it recurses through them.
  return sorted(std::move(object));
}

Result<toml::table> to_toml_value(const Graph& graph) {
  // toml++ tables are ordered by key, so the keys come out sorted whatever the insertion order.
  toml::table table;
  table.insert_or_assign("id", graph.id);
  table.insert_or_assign("version", graph.version);
  table.insert_or_assign("description", graph.description);
  toml::array nodes;
  nodes.reserve(graph.nodes.size());
  for (const GraphNode& node : graph.nodes) {
    // The first failing node ends the loop and the table built so far is dropped, so callers get
    // no partial graph.
    auto converted = node_toml(node);
    if (!converted) return converted.error();
    nodes.push_back(std::move(*converted));
  }
  table.insert_or_assign("nodes", std::move(nodes));
  auto config = config_toml(graph.config);
  if (!config) return config.error();
  table.insert_or_assign("config", std::move(*config));
  put_text(table, "coordination", graph.coordination);
  table.insert_or_assign("env", toml_text_map(graph.env));
  if (graph.genetics_tier) {
    table.insert_or_assign("genetics_tier", std::string(text_form(*graph.genetics_tier)));
  }
  if (graph.composition_model) {
    table.insert_or_assign("composition_model", std::string(text_form(*graph.composition_model)));
  }
  if (graph.tick) {
    // These numbers go in without a finiteness test, because TOML can write infinities that the
    // JSON form has to give as null.
    table.insert_or_assign("tick",
                           toml::table{{"budget_warning_ms", graph.tick->budget_warning_ms},
                                       {"max_accumulator_ms", graph.tick->max_accumulator_ms},
                                       {"target_hz", graph.tick->target_hz}});
  }
  if (!graph.deployment.empty()) {
    auto deployment = toml_map(graph.deployment);
    if (!deployment) return deployment.error();
    table.insert_or_assign("deployment", std::move(*deployment));
  }
  return table;
}

Result<std::string> graph_document_text(toml::table graph_table) {
  toml::table document;
  // The wrapper puts the nodes under graph.nodes in the file. The table is taken by value, so a
  // caller that moves its own in avoids a deep copy.
  document.insert_or_assign("graph", std::move(graph_table));
  // Only basic strings: toml++ would pick a literal or multi-line form for some texts, and a
  // text holding ''' or """ does not survive those forms.
  constexpr auto kFlags = toml::format_flags::indentation |
                          toml::format_flags::allow_unicode_strings |
                          toml::format_flags::allow_real_tabs_in_strings;
  // Writing can fail in two ways, by an exception or by a stream that only sets its failure state.
  // Both are caught and get the same outer message.
  std::ostringstream out;
  try {
    out << toml::toml_formatter(document, kFlags);
  } catch (const std::exception& error) {
    return ErrorChain::because(error.what()).context("Failed to serialize graph to TOML");
  }
  if (!out) {
    return ErrorChain::because("the TOML writer's stream failed")
        .context("Failed to serialize graph to TOML");
  }
  // A text file ends with a line end; the formatter stops after the last value.
  std::string text = std::move(out).str();
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  // toml++ writes a key made of bare-key characters and a "'", a tab or a line break without
  // quotes, which no reader takes back. A graph saved so could never be loaded again, so a text
  // that does not read back is refused rather than handed out.
  if (auto read_back = base::parse_toml(text, "graph"); !read_back) {
    return ErrorChain::because(fmt::format("the written text does not read back: {}",
                                           read_back.error().description))
        .context("Failed to serialize graph to TOML");
  }
  // This is the exact text that was parsed, final line end included. The check shows that it is
  // readable TOML, not that its values equal those of the table.
  return text;
}

}  // namespace halvex::neural_graph
