/*
 * Turns one TOML table into a GraphNode, and TOML values into JSON. The small readers at the top
 * take TOML plus a dotted key path or the parts of one, and return either a value or a ReadError
 * that can name the path. The record readers are built from them, and read_graph_node_toml calls
 * those in a fixed field order. The first error ends the read, so the order of the calls decides
 * which of several bad keys is reported. Keys that no reader asks for are ignored. Open maps such
 * as `params` go through toml_to_json, which turns their date-times into marker objects.
 */
#include "graph/neural_graph/node_toml.hpp"

#include "base/debug_form.hpp"
#include "base/toml_text.hpp"
#include "graph/graph_documents/param_value.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace halvex::neural_graph {

namespace {

// Either the value or the first error met while reading it. Callers hand the error on unchanged,
// because the key path is already part of its message.
template <class T>
using Read = boost::system::result<T, json::ReadError>;

// An empty path means the problem lies in the node's own table, so no key is named: a missing id
// reads "missing field `id`", while an operation without a name reads "missing field `name` for
// key `operation`".
json::ReadError with_key(std::string message, std::string_view key_path) {
  if (!key_path.empty()) message += fmt::format(" for key `{}`", key_path);
  return json::ReadError::because(std::move(message));
}

json::ReadError invalid_type(const toml::node& node, std::string_view expected,
                             std::string_view key_path) {
  return with_key(
      fmt::format("invalid type: {}, expected {}", base::describe_toml_value(node), expected),
      key_path);
}

// `key_path` names the table that lacks the field, not the field itself.
json::ReadError missing_field(std::string_view field, std::string_view key_path) {
  return with_key(fmt::format("missing field `{}`", field), key_path);
}

// join_key("operation", "name") gives "operation.name". At the top level the parent is empty and
// the key stands alone, without a leading dot.
std::string join_key(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Numbers, booleans and dates are refused here, not turned into text.
Read<std::string> read_string(const toml::node& node, std::string_view path) {
  if (!node.is_string()) return invalid_type(node, "a string", path);
  return Read<std::string>(boost::system::in_place_value, *node.value_exact<std::string>());
}

// An absent key is a success holding an empty optional; a present key of the wrong kind is an
// error. Callers must test the result first and only then look at the optional inside it.
Read<std::optional<std::string>> optional_string(const toml::table& table, std::string_view key,
                                                 std::string_view parent) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::string>();
  auto text = read_string(*node, join_key(parent, key));
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

// An unsigned integer no larger than `max`, named by `type_name` ("u32", "u64", "usize").
Read<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max,
                                  std::string_view type_name, std::string_view path) {
  // A float is refused even when it is whole: 3.0 does not pass for 3.
  if (!node.is_integer()) return invalid_type(node, type_name, path);
  const std::int64_t value = *node.value_exact<std::int64_t>();
  // TOML integers arrive as signed 64-bit numbers, so the sign is tested before the cast. Cast
  // first, -1 would become 18446744073709551615 and pass the u64 limit. With the u32 limit,
  // 4294967295 is accepted and 4294967296 refused.
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    return with_key(fmt::format("invalid value: integer `{}`, expected {}", value, type_name),
                    path);
  }
  return static_cast<std::uint64_t>(value);
}

Read<std::optional<std::uint64_t>> optional_u64(const toml::table& table, std::string_view key,
                                                std::string_view parent) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::uint64_t>();
  // With the limit at the full unsigned range only a negative number can be out of range, since a
  // TOML integer ends at 9223372036854775807.
  auto number =
      read_unsigned(*node, std::numeric_limits<std::uint64_t>::max(), "u64", join_key(parent, key));
  if (!number) return number.error();
  return std::optional<std::uint64_t>(*number);
}

// An absent key gives an empty list, the same as a written `[]`. One element that is not a string
// refuses the whole list.
Read<std::vector<std::string>> string_list(const toml::table& table, std::string_view key,
                                           std::string_view parent) {
  std::vector<std::string> list;
  const toml::node* node = table.get(key);
  if (node == nullptr) return list;
  const std::string path = join_key(parent, key);
  const toml::array* array = node->as_array();
  if (array == nullptr) return invalid_type(*node, "a sequence", path);
  for (const toml::node& element : *array) {
    // Elements share the list's own path, so an error names `depends_on`, say, and not the
    // position inside it.
    auto text = read_string(element, path);
    if (!text) return text.error();
    list.push_back(std::move(*text));
  }
  return list;
}

// An absent key gives an empty object, so callers cannot tell it from an empty table.
Read<boost::json::object> json_map(const toml::table& table, std::string_view key,
                                   std::string_view parent) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return boost::json::object();
  if (!node->is_table()) return invalid_type(*node, "a map", join_key(parent, key));
  // The table check above guarantees that toml_to_json returns an object, which as_object()
  // requires.
  return std::move(toml_to_json(*node, TomlDatetimeAs::marker).as_object());
}

// Strict about values: one that is not a string refuses the whole map, and the error names the
// member, as in `operation.environment.PORT`.
Read<StringMap> read_string_map(const toml::node& node, std::string_view path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "a map", path);
  StringMap map;
  // A toml::table walks its keys in sorted order, so which bad member is reported first does not
  // depend on the order in the document.
  for (const auto& [key, value] : *table) {
    auto text = read_string(value, join_key(path, key.str()));
    if (!text) return text.error();
    map.emplace(std::string(key.str()), std::move(*text));
  }
  return map;
}

Read<std::optional<StringMap>> optional_string_map(const toml::table& table, std::string_view key,
                                                   std::string_view parent) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<StringMap>();
  auto map = read_string_map(*node, join_key(parent, key));
  if (!map) return map.error();
  return std::optional<StringMap>(std::move(*map));
}

// The sub-record tables: only a table is accepted.
const toml::table* record_table(const toml::node& node) { return node.as_table(); }

// Only `name` is required. An absent `target` or `environment` stays an empty optional, while
// absent `params` become an empty object.
Read<Operation> read_toml_operation(const toml::node& node, std::string_view path) {
  const toml::table* table = record_table(node);
  if (table == nullptr) return invalid_type(node, "struct Operation", path);
  Operation operation;
  const toml::node* name = table->get("name");
  if (name == nullptr) return missing_field("name", path);
  auto name_text = read_string(*name, join_key(path, "name"));
  if (!name_text) return name_text.error();
  operation.name = std::move(*name_text);
  auto target = optional_string(*table, "target", path);
  if (!target) return target.error();
  operation.target = std::move(*target);
  auto params = json_map(*table, "params", path);
  if (!params) return params.error();
  operation.params = std::move(*params);
  auto environment = optional_string_map(*table, "environment", path);
  if (!environment) return environment.error();
  operation.environment = std::move(*environment);
  return operation;
}

// Both keys are optional, so an empty table still gives a selector, one with neither field set.
// That differs from a node without a `vantle` key, which has no selector at all.
Read<VantleSelector> read_selector(const toml::node& node, std::string_view path) {
  const toml::table* table = record_table(node);
  if (table == nullptr) return invalid_type(node, "struct VantleSelector", path);
  VantleSelector selector;
  auto by_capability = optional_string(*table, "by_capability", path);
  if (!by_capability) return by_capability.error();
  auto by_name = optional_string(*table, "by_name", path);
  if (!by_name) return by_name.error();
  selector.by_capability = std::move(*by_capability);
  selector.by_name = std::move(*by_name);
  return selector;
}

// Both keys are required once the table is there: `retry = { max_attempts = 3 }` fails with
// "missing field `backoff_ms` for key `constraints.retry`".
Read<RetryConfig> read_retry(const toml::node& node, std::string_view path) {
  const toml::table* table = record_table(node);
  if (table == nullptr) return invalid_type(node, "struct RetryConfig", path);
  const toml::node* attempts = table->get("max_attempts");
  if (attempts == nullptr) return missing_field("max_attempts", path);
  auto max_attempts = read_unsigned(*attempts, std::numeric_limits<std::uint32_t>::max(), "u32",
                                    join_key(path, "max_attempts"));
  if (!max_attempts) return max_attempts.error();
  const toml::node* backoff = table->get("backoff_ms");
  if (backoff == nullptr) return missing_field("backoff_ms", path);
  auto backoff_ms = read_unsigned(*backoff, std::numeric_limits<std::uint64_t>::max(), "u64",
                                  join_key(path, "backoff_ms"));
  if (!backoff_ms) return backoff_ms.error();
  // The narrowing cast cannot lose bits, because read_unsigned has already held the count to the
  // u32 maximum.
  return RetryConfig{static_cast<std::uint32_t>(*max_attempts), *backoff_ms};
}

Read<Constraints> read_toml_constraints(const toml::node& node, std::string_view path) {
  const toml::table* table = record_table(node);
  if (table == nullptr) return invalid_type(node, "struct Constraints", path);
  Constraints constraints;
  auto timeout = optional_u64(*table, "timeout_ms", path);
  if (!timeout) return timeout.error();
  constraints.timeout_ms = *timeout;
  // An absent `retry` leaves the optional empty; a present one must read completely or the
  // constraints as a whole are refused.
  if (const toml::node* retry = table->get("retry")) {
    auto config = read_retry(*retry, join_key(path, "retry"));
    if (!config) return config.error();
    constraints.retry = *config;
  }
  return constraints;
}

// An absent key keeps the record's own default: 0 for the three counts and for `max_load`, an
// empty optional for `capability`.
Read<ComputeRequirements> read_requirements(const toml::node& node, std::string_view path) {
  const toml::table* table = record_table(node);
  if (table == nullptr) return invalid_type(node, "struct ComputeRequirements", path);
  ComputeRequirements requirements;
  // Ties a key to the type word of its error and to the field it fills, so that the counts can
  // share one loop. The pointers lead into the local record, which outlives the loop.
  struct Count {
    std::string_view key;
    std::string_view type_name;
    std::uint64_t* field;
  };
  // The three counts have the same 64-bit limit; "usize" differs from "u64" only in the text of
  // the error.
  for (const Count& count : {Count{"min_vram_mb", "u64", &requirements.min_vram_mb},
                             Count{"min_ram_gb", "u64", &requirements.min_ram_gb},
                             Count{"min_cpu_cores", "usize", &requirements.min_cpu_cores}}) {
    const toml::node* value = table->get(count.key);
    if (value == nullptr) continue;
    auto number = read_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), count.type_name,
                                join_key(path, count.key));
    if (!number) return number.error();
    *count.field = *number;
  }
  auto capability = optional_string(*table, "capability", path);
  if (!capability) return capability.error();
  requirements.capability = std::move(*capability);
  if (const toml::node* load = table->get("max_load")) {
    // A whole number is accepted as well, so `max_load = 1` reads as 1.0. The range is not checked
    // here: negative loads and loads above 1.0 are stored as written.
    if (load->is_floating_point()) {
      requirements.max_load = *load->value_exact<double>();
    } else if (load->is_integer()) {
      requirements.max_load = static_cast<double>(*load->value_exact<std::int64_t>());
    } else {
      return invalid_type(*load, "f64", join_key(path, "max_load"));
    }
  }
  return requirements;
}

// One list may mix both forms: `["result", "json"]` and `{ name = "result", type = "json" }` give
// the same record.
Read<std::vector<NodeOutput>> read_outputs(const toml::table& table) {
  std::vector<NodeOutput> outputs;
  const toml::node* node = table.get("outputs");
  if (node == nullptr) return outputs;
  const toml::array* array = node->as_array();
  if (array == nullptr) return invalid_type(*node, "a sequence", "outputs");
  for (const toml::node& element : *array) {
    NodeOutput output;
    // The short form: the name and the type, in that order; later elements are skipped.
    if (const toml::array* pair = element.as_array()) {
      // The length is settled before the loop below dereferences elements 0 and 1, which get()
      // would return as null in a shorter array.
      if (pair->size() < 2) {
        return with_key(fmt::format("invalid length {}, expected struct NodeOutput with 2 elements",
                                    pair->size()),
                        "outputs");
      }
      for (std::size_t i = 0; i < 2; ++i) {
        // An array element has no key of its own, so both positions report the plain `outputs`
        // path.
        auto text = read_string(*pair->get(i), "outputs");
        if (!text) return text.error();
        (i == 0 ? output.name : output.type) = std::move(*text);
      }
      outputs.push_back(std::move(output));
      continue;
    }
    const toml::table* record = element.as_table();
    if (record == nullptr) return invalid_type(element, "struct NodeOutput", "outputs");
    // Both keys are required in the table form, and `name` is checked first. The pointers lead
    // into this pass's `output`, so it is moved into the list only after both fields are filled.
    for (const auto& [key, field] :
         {std::pair<std::string_view, std::string*>{"name", &output.name},
          std::pair<std::string_view, std::string*>{"type", &output.type}}) {
      const toml::node* value = record->get(key);
      if (value == nullptr) return missing_field(key, "outputs");
      auto text = read_string(*value, join_key("outputs", key));
      if (!text) return text.error();
      *field = std::move(*text);
    }
    outputs.push_back(std::move(output));
  }
  return outputs;
}

// An outer key leads to a map of strings, and a bad value inside is named by its full path, such
// as `parameter_mappings.a.b`. An absent key leaves the optional empty, while an empty table gives
// a present but empty map.
Read<std::optional<std::map<std::string, StringMap>>> read_parameter_mappings(
    const toml::table& table) {
  using Nested = std::map<std::string, StringMap>;
  const toml::node* node = table.get("parameter_mappings");
  if (node == nullptr) return std::optional<Nested>();
  const toml::table* outer = node->as_table();
  if (outer == nullptr) return invalid_type(*node, "a map", "parameter_mappings");
  Nested nested;
  for (const auto& [key, value] : *outer) {
    auto inner = read_string_map(value, join_key("parameter_mappings", key.str()));
    if (!inner) return inner.error();
    nested.emplace(std::string(key.str()), std::move(*inner));
  }
  return std::optional<Nested>(std::move(nested));
}

}  // namespace

// The recursion hands `datetimes` down unchanged, so one call shapes dates alike at every depth. A
// table becomes an object, and callers rely on this when they take as_object() of the result.
boost::json::value toml_to_json(const toml::node& node, TomlDatetimeAs datetimes) {
  switch (node.type()) {
    case toml::node_type::string:
      return boost::json::value(*node.value_exact<std::string>());
    case toml::node_type::integer:
      return boost::json::value(*node.value_exact<std::int64_t>());
    case toml::node_type::floating_point: {
      const double number = *node.value_exact<double>();
      // JSON has no notation for these numbers, so they are replaced before they can reach a JSON
      // writer.
      if (!std::isfinite(number)) return boost::json::value(nullptr);
      return boost::json::value(number);
    }
    case toml::node_type::boolean:
      return boost::json::value(*node.value_exact<bool>());
    case toml::node_type::array: {
      boost::json::array array;
      for (const toml::node& element : *node.as_array()) {
        array.push_back(toml_to_json(element, datetimes));
      }
      return array;
    }
    case toml::node_type::table: {
      boost::json::object object;
      for (const auto& [key, value] : *node.as_table()) {
        object.insert_or_assign(key.str(), toml_to_json(value, datetimes));
      }
      return object;
    }
    // Dates, times and date-times end up here, having no case of their own above. If no stamp can
    // be made from the node, the text is empty.
    default: {
      const auto stamp = graph_documents::TomlDatetime::of(node);
      std::string text = stamp ? stamp->text() : std::string();
      if (datetimes == TomlDatetimeAs::text) return boost::json::value(std::move(text));
      // Wrapping the text in an object keeps a date-time distinct from a string made of the same
      // characters.
      boost::json::object marker;
      marker.emplace(graph_documents::kDatetimeMarker, std::move(text));
      return marker;
    }
  }
}

// Fields are read in the order written here, not in the document's. With both a bad `vantle` and a
// bad `cost_estimate_ms`, the error returned is the one for `vantle`.
boost::system::result<GraphNode, json::ReadError> read_graph_node_toml(const toml::table& table) {
  GraphNode node;
  const toml::node* id = table.get("id");
  if (id == nullptr) return missing_field("id", "");
  auto id_text = read_string(*id, "id");
  if (!id_text) return id_text.error();
  node.id = std::move(*id_text);

  if (const toml::node* vantle = table.get("vantle")) {
    auto selector = read_selector(*vantle, "vantle");
    if (!selector) return selector.error();
    node.vantle = std::move(*selector);
  }
  auto output = optional_string(table, "output", "");
  if (!output) return output.error();
  node.output = std::move(*output);
  if (const toml::node* operation = table.get("operation")) {
    auto record = read_toml_operation(*operation, "operation");
    if (!record) return record.error();
    node.operation = std::move(*record);
  }
  if (const toml::node* constraints = table.get("constraints")) {
    auto record = read_toml_constraints(*constraints, "constraints");
    if (!record) return record.error();
    node.constraints = std::move(*record);
  }
  // Only the first entry spells out its type; that is enough to deduce the element type of the
  // list, so the others can be plain braces. A new string list needs just one more entry.
  for (const auto& [key, field] :
       {std::pair<std::string_view, std::vector<std::string>*>{"depends_on", &node.depends_on},
        {"capabilities", &node.capabilities},
        {"dependencies", &node.dependencies},
        {"operation_dependencies", &node.operation_dependencies}}) {
    auto list = string_list(table, key, "");
    if (!list) return list.error();
    *field = std::move(*list);
  }
  auto provided = optional_string_map(table, "capabilities_provided", "");
  if (!provided) return provided.error();
  node.capabilities_provided = std::move(*provided);
  auto mappings = read_parameter_mappings(table);
  if (!mappings) return mappings.error();
  node.parameter_mappings = std::move(*mappings);
  for (const auto& [key, field] :
       {std::pair<std::string_view, std::optional<std::string>*>{"action", &node.action},
        {"node_type", &node.node_type},
        {"fallback", &node.fallback},
        {"gate", &node.gate}}) {
    auto text = optional_string(table, key, "");
    if (!text) return text.error();
    *field = std::move(*text);
  }
  auto params = json_map(table, "params", "");
  if (!params) return params.error();
  node.params = std::move(*params);
  auto config = json_map(table, "config", "");
  if (!config) return config.error();
  node.config = std::move(*config);
  auto outputs = read_outputs(table);
  if (!outputs) return outputs.error();
  node.outputs = std::move(*outputs);
  // An absent cost stays an empty optional, which keeps it distinct from a written cost of 0.
  auto cost = optional_u64(table, "cost_estimate_ms", "");
  if (!cost) return cost.error();
  node.cost_estimate_ms = *cost;
  if (const toml::node* requirements = table.get("compute_requirements")) {
    auto record = read_requirements(*requirements, "compute_requirements");
    if (!record) return record.error();
    node.compute_requirements = std::move(*record);
  }
  // Only the shape is settled here: `deployment` must be a table. The parser in parsing.cpp calls
  // read_deployment_node on the finished node to check what is inside.
  auto deployment = json_map(table, "deployment", "");
  if (!deployment) return deployment.error();
  node.deployment = std::move(*deployment);
  return node;
}

}  // namespace halvex::neural_graph
