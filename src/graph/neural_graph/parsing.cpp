/*
 * Builds a Graph from TOML text or from a file. It tells three document shapes apart: nodes at the
 * root, nodes under [graph] in a graph-definition document, and a saved graph, whose nodes are
 * also under [graph] but beside a complete [graph.config]. Graph-definition nodes go through
 * convert_deployment_node, the others through read_graph_node_toml. The lookup helpers at the top
 * are lenient and treat a mistyped value as absent, while the clock, the tier, the model and a
 * saved graph's deployment keys can refuse the document. Nodes are read before the graph-level
 * settings, and errors from the nodes gain their index as context.
 */
#include "graph/neural_graph/parsing.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_case.hpp"
#include "base/unicode_text.hpp"
#include "graph/graph_documents/graph_definition.hpp"
#include "graph/graph_documents/integrity.hpp"
#include "graph/neural_graph/node_toml.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace halvex::neural_graph {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kNeuralGraphParsing);
}

using base::ErrorChain;
using base::Result;

// Null stands for an absent key and for a value that is not a string, so callers cannot tell the
// two apart. The pointer leads into the table and is good only while the parsed document lives.
const std::string* string_at(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr || !node->is_string()) return nullptr;
  return &node->as_string()->get();
}

// An empty string in the document is a present value and wins over the fallback.
std::string string_or(const toml::table& table, std::string_view key, std::string_view fallback) {
  const std::string* text = string_at(table, key);
  return text != nullptr ? *text : std::string(fallback);
}

// More lenient than the reader of the same name in node_toml.cpp: a number under the key gives an
// empty optional here, not an error.
std::optional<std::string> optional_string(const toml::table& table, std::string_view key) {
  const std::string* text = string_at(table, key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

// Only a TOML boolean counts; the string "true" or the integer 1 gives the fallback.
bool bool_or(const toml::table& table, std::string_view key, bool fallback) {
  const toml::node* node = table.get(key);
  if (node == nullptr || !node->is_boolean()) return fallback;
  return *node->value_exact<bool>();
}

// A non-negative integer; negative values and other kinds count as absent.
std::uint64_t count_or(const toml::table& table, std::string_view key, std::uint64_t fallback) {
  const toml::node* node = table.get(key);
  if (node == nullptr || !node->is_integer()) return fallback;
  const std::int64_t value = *node->value_exact<std::int64_t>();
  return value < 0 ? fallback : static_cast<std::uint64_t>(value);
}

// Elements that are not strings are dropped and the rest keep their order: `["a", 1, "b"]` gives a
// and b. A key that is absent or not an array gives an empty list.
std::vector<std::string> string_elements(const toml::table& table, std::string_view key) {
  std::vector<std::string> list;
  const toml::node* node = table.get(key);
  if (node == nullptr || !node->is_array()) return list;
  for (const toml::node& element : *node->as_array()) {
    if (element.is_string()) list.push_back(element.as_string()->get());
  }
  return list;
}

// Members that are not strings are skipped, so `PORT = 8080` sets nothing while `PORT = "8080"`
// does.
StringMap string_entries(const toml::table& table) {
  StringMap map;
  for (const auto& [key, value] : table) {
    if (value.is_string()) map.emplace(std::string(key.str()), value.as_string()->get());
  }
  return map;
}

// The five run settings that the [execution] table and a saved graph's [graph.config] table
// spell alike; each missing or mistyped one keeps its default.
void read_run_settings(const toml::table& table, GraphConfig& config) {
  // Each field is assigned even when its key is absent, so whatever `config` held before is
  // replaced by the default written here.
  config.parallel_phases = bool_or(table, "parallel_phases", true);
  config.max_parallelism = count_or(table, "max_parallelism", 3);
  config.timeout_total_ms = count_or(table, "timeout_total_ms", 60000);
  config.checkpoint_enabled = bool_or(table, "checkpoint_enabled", false);
  config.rollback_on_failure = bool_or(table, "rollback_on_failure", true);
}

// Without an [execution] table the result is a GraphConfig as constructed, and the defaults in
// read_run_settings do not come into play.
GraphConfig read_execution(const toml::table& root) {
  GraphConfig config;
  const toml::node* node = root.get("execution");
  if (node == nullptr || !node->is_table()) return config;
  const toml::table& execution = *node->as_table();
  // Any mode string other than "deterministic" turns the flag off. An absent or mistyped mode
  // leaves the struct's own default.
  if (const std::string* mode = string_at(execution, "mode")) {
    config.deterministic = *mode == "deterministic";
  }
  read_run_settings(execution, config);
  return config;
}

// The run settings the graph writer puts under [graph.config], each with its kind.
constexpr std::pair<std::string_view, toml::node_type> kSavedConfigKeys[] = {
    {"deterministic", toml::node_type::boolean},
    {"parallel_phases", toml::node_type::boolean},
    {"max_parallelism", toml::node_type::integer},
    {"timeout_total_ms", toml::node_type::integer},
    {"checkpoint_enabled", toml::node_type::boolean},
    {"rollback_on_failure", toml::node_type::boolean},
};

// A graph the graph writer stored: its [graph.config] holds the six run settings. Its nodes are
// then in the executor's shape and its tier and model stand in the graph table itself; no
// graph-definition document has such a table, so every other document reads as it always has.
const toml::table* saved_graph_config(const toml::table& graph) {
  const toml::node* node = graph.get("config");
  if (node == nullptr || !node->is_table()) return nullptr;
  const toml::table& config = *node->as_table();
  // One key missing or of another kind is enough for the graph to be read as a graph-definition
  // document instead. Only kinds are compared, not values: a `max_parallelism` of -1 still matches
  // here and later falls back to 3.
  for (const auto& [key, type] : kSavedConfigKeys) {
    const toml::node* value = config.get(key);
    if (value == nullptr || value->type() != type) return nullptr;
  }
  return &config;
}

// saved_graph_config has already established that the six keys are there with the right kinds, so
// a default is used here only in place of a negative integer.
GraphConfig read_saved_config(const toml::table& saved) {
  GraphConfig config;
  config.deterministic = bool_or(saved, "deterministic", true);
  read_run_settings(saved, config);
  return config;
}

StringMap read_environment(const toml::table& graph) {
  const toml::node* node = graph.get("env");
  // `environment` is looked up only when `env` is absent. An `env` that is not a table gives an
  // empty map without trying the other key, and the two are never merged.
  if (node == nullptr) node = graph.get("environment");
  if (node == nullptr || !node->is_table()) return {};
  return string_entries(*node->as_table());
}

// The budget in whole milliseconds: fractions dropped, negatives and NaN as 0, huge values
// clamped to the largest count.
std::optional<std::uint64_t> budget_of(const toml::table& element) {
  const toml::node* node = element.get("budget_ms");
  if (node == nullptr) return std::nullopt;
  if (node->is_integer()) {
    const std::int64_t value = *node->value_exact<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  if (node->is_floating_point()) {
    const double value = *node->value_exact<double>();
    // These tests must come before the cast below, because converting NaN or an out-of-range
    // double to an integer is undefined. A budget of 1500.9 passes both and becomes 1500.
    if (std::isnan(value) || value <= 0.0) return 0;
    // The constant is 2 to the power of 64, the first double past the range. The largest 64-bit
    // count itself has no exact double, so it could not serve as the bound.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
  }
  // A budget of another kind, such as a string, counts as no budget at all.
  return std::nullopt;
}

// Maps a graph-definition node onto the executor's fields. Two things are refused: an element that
// is not a table, and one without a usable id. Other keys of the wrong kind are passed over
// without an error.
Result<GraphNode> convert_deployment_node(const toml::node& node) {
  const toml::table* element = node.as_table();
  if (element == nullptr) return ErrorChain::because("Node must be a TOML table");

  const toml::node* id_node = element->get("id");
  // `name` stands in only when `id` is absent. An `id` that is not a string is an error even if a
  // good `name` is beside it.
  if (id_node == nullptr) id_node = element->get("name");
  if (id_node == nullptr || !id_node->is_string()) {
    return ErrorChain::because("Node missing 'id' (or 'name')");
  }

  GraphNode converted;
  converted.id = id_node->as_string()->get();

  std::string capability;
  if (const toml::node* source = element->get("capability")) {
    if (source->is_string()) capability = source->as_string()->get();
  } else if (const std::string* by_capability = string_at(*element, "by_capability")) {
    capability = *by_capability;
  }

  std::optional<std::string> vantle_name;
  // The name under `config.vantle` takes precedence; `binary` is consulted only when that gives no
  // string.
  if (const toml::node* config = element->get("config"); config && config->is_table()) {
    vantle_name = optional_string(*config->as_table(), "vantle");
  }
  if (!vantle_name) vantle_name = optional_string(*element, "binary");

  boost::json::object parameters;
  if (const toml::node* params = element->get("params"); params && params->is_table()) {
    // Converted nodes carry dates as plain text. The copy of `params` that kept_keys may take of
    // the same element uses the marker form instead.
    parameters = std::move(toml_to_json(*params, TomlDatetimeAs::text).as_object());
  }

  // A selector by capability is made only when `by_capability` is written. A bare `capability`
  // sets the operation below but leaves `vantle` unset, unless a name was found.
  if (string_at(*element, "by_capability") != nullptr) {
    converted.vantle = VantleSelector{capability, vantle_name};
  } else if (vantle_name) {
    converted.vantle = VantleSelector{std::nullopt, vantle_name};
  }

  // Without a capability the converted node has no operation, and its parameters appear only in
  // `config`.
  if (!capability.empty()) {
    Operation operation;
    operation.name = "capability_call";
    operation.params.insert_or_assign("capability", capability);
    // The `capability` entry goes in before this loop, so a parameter of the same name replaces it
    // in the operation's params.
    for (const auto& entry : parameters)
      operation.params.insert_or_assign(entry.key(), entry.value());
    converted.operation = std::move(operation);
  }

  // The budget becomes the timeout and no retry is set: `budget_ms = 2500` gives a `timeout_ms` of
  // 2500. A budget of 0 is still a present timeout, not an absent one.
  if (const auto budget = budget_of(*element)) {
    converted.constraints = Constraints{*budget, std::nullopt};
  }

  converted.depends_on = string_elements(*element, "depends_on");

  // The node's own capability leads, followed by the listed ones in order and without repeats:
  // capability "a" with the list ["b", "a", "b"] gives a, b.
  if (!capability.empty()) converted.capabilities.push_back(capability);
  for (std::string& name : string_elements(*element, "capabilities")) {
    bool seen = false;
    for (const std::string& existing : converted.capabilities) seen = seen || existing == name;
    if (!seen) converted.capabilities.push_back(std::move(name));
  }

  // `config` is rebuilt from chosen keys and not copied from the element. Of the document's own
  // `config` table only `vantle` reaches it.
  if (const std::string* feedback_to = string_at(*element, "feedback_to")) {
    converted.config.insert_or_assign("feedback_to", *feedback_to);
  }
  if (vantle_name) converted.config.insert_or_assign("vantle", *vantle_name);
  if (const std::string* name = string_at(*element, "name")) {
    converted.config.insert_or_assign("name", *name);
  }
  if (!capability.empty()) converted.config.insert_or_assign("capability", capability);
  if (!parameters.empty()) converted.config.insert_or_assign("params", parameters);
  if (const std::string* security_model = string_at(*element, "security_model")) {
    converted.config.insert_or_assign("security_model", *security_model);
  }

  converted.fallback = optional_string(*element, "fallback");
  // A negative or mistyped cost is passed over here, whereas read_graph_node_toml refuses the node
  // for it.
  if (const toml::node* cost = element->get("cost_estimate_ms"); cost && cost->is_integer()) {
    const std::int64_t value = *cost->value_exact<std::int64_t>();
    if (value >= 0) converted.cost_estimate_ms = static_cast<std::uint64_t>(value);
  }
  converted.operation_dependencies = string_elements(*element, "operation_dependencies");
  converted.gate = optional_string(*element, "gate");
  return converted;
}

// The keys of a deployment document's node and graph tables that a deployment run reads and the
// neural graph's own fields do not carry.
constexpr std::string_view kDeploymentNodeKeys[] = {
    "name",      "type",   "capability", "required",    "order",
    "condition", "config", "params",     "feedback_to", "budget_ms"};
constexpr std::string_view kDeploymentGraphKeys[] = {"name", "metadata", "outputs"};

// Keys that are present are copied whatever their kind, and absent ones leave no entry, so the
// result can be empty. N is deduced from the key array, which lets the node and graph lists differ
// in length.
template <std::size_t N>
boost::json::object kept_keys(const toml::table& table, const std::string_view (&keys)[N]) {
  boost::json::object kept;
  for (std::string_view key : keys) {
    if (const toml::node* value = table.get(key)) {
      kept.emplace(key, toml_to_json(*value, TomlDatetimeAs::marker));
    }
  }
  return kept;
}

// Some(["a", "b"]): the root's keys as the error shows them.
std::string debug_keys(const toml::table& root) {
  std::string list;
  for (const auto& [key, value] : root) {
    if (!list.empty()) list += ", ";
    list += base::debug_quoted(key.str());
  }
  return fmt::format("Some([{}])", list);
}

// The genetics tier and composition model of `table`, whose place in the document `path` names
// in the errors ("graph.metadata" for a written document, "graph" for a saved graph).
Result<void> read_declarations(const toml::table& table, std::string_view path, Graph& graph) {
  // Text that names no known tier or model is an error. A tier that is not a string is one too,
  // while such a model is passed over by string_at. Absent keys leave the graph's fields as they
  // were, which matters when this runs twice for one graph.
  if (const toml::node* tier = table.get("genetics_tier")) {
    if (!tier->is_string()) {
      return ErrorChain::because(fmt::format("{}.genetics_tier must be a string", path));
    }
    const std::string& text = tier->as_string()->get();
    graph.genetics_tier = genetics_tier_from_text(text);
    if (!graph.genetics_tier) {
      return ErrorChain::because(text).context(fmt::format("Invalid {}.genetics_tier", path));
    }
  }
  if (const std::string* model = string_at(table, "composition_model")) {
    graph.composition_model = composition_model_from_text(*model);
    if (!graph.composition_model) {
      return ErrorChain::because(
          fmt::format("Unknown composition_model '{}': expected 'nucleated' or 'vellix'", *model));
    }
  }
  return {};
}

// The graph's clock, its `tick` table: read as the graph loader reads it, and refused as it
// refuses it. Read leniently as the other keys are, a clock of the wrong kind would leave the
// graph at the default rate without a word, and a graph written again would lose it.
Result<void> read_tick(const toml::table& graph_table, Graph& graph) {
  const toml::node* node = graph_table.get("tick");
  if (node == nullptr) return {};
  auto tick = graph_documents::TickConfig::deserialize_toml(*node);
  if (!tick) return ErrorChain::because(tick.error().describe()).context("Invalid graph.tick");
  graph.tick = *tick;
  return {};
}

// The deployment keys a saved graph kept, refused as a deployment run of it would refuse them.
Result<void> read_saved_deployment(const toml::table& graph_table, Graph& graph) {
  const toml::node* node = graph_table.get("deployment");
  if (node == nullptr) return {};
  if (!node->is_table()) return ErrorChain::because("graph.deployment must be a table");
  // Stored before the check, because read_deployment_keys takes no argument and works on the graph
  // itself.
  graph.deployment = std::move(toml_to_json(*node, TomlDatetimeAs::marker).as_object());
  if (auto read = graph.read_deployment_keys(); !read) return std::move(read).error();
  return {};
}

// The metadata declarations, read after the nodes so that a bad node is reported first.
Result<void> read_metadata(const toml::table& graph_table, Graph& graph) {
  // Metadata that is absent or not a table is no error; only the declarations inside it can fail.
  const toml::node* node = graph_table.get("metadata");
  if (node == nullptr || !node->is_table()) return {};
  return read_declarations(*node->as_table(), "graph.metadata", graph);
}

}  // namespace

// The caller gets either a complete Graph or an error: the first failure returns at once and the
// partly filled graph is dropped. The steps run from syntax to the [graph] table, the node array,
// the nodes and at last the graph-level keys.
Result<Graph> parse_neural_graph_toml(std::string_view text) {
  const auto log = logger();
  log->debug("🔍 Parsing TOML structure...");
  auto parsed = base::parse_toml(text, "graph");
  if (!parsed) {
    return ErrorChain::because(parsed.error().description).context("Failed to parse TOML syntax");
  }
  const toml::table& root = *parsed;
  log->debug("✅ TOML syntax valid");

  log->debug("🔍 Looking for [graph] section...");
  const toml::node* graph_node = root.get("graph");
  if (graph_node == nullptr || !graph_node->is_table()) {
    return ErrorChain::because("Missing [graph] section in TOML");
  }
  const toml::table& graph_table = *graph_node->as_table();
  log->debug("✅ Found [graph] section");

  Graph graph;
  // A missing or mistyped value takes its fallback here without an error. The fallback "unknown"
  // is also a signal: load_neural_graph_file looks for it and derives an id from the file name.
  graph.id = string_or(graph_table, "id", "unknown");
  graph.version = string_or(graph_table, "version", "0.0.0");
  graph.description = string_or(graph_table, "description", "");

  log->debug("🔍 Looking for [[nodes]] or [[graph.nodes]] array...");
  // Both pointers lead into `parsed`, which must therefore stay alive until the function returns.
  const toml::array* nodes = nullptr;
  bool deployment_shape = false;
  const toml::table* saved_config = nullptr;
  // An array at the root wins when both are present, even an empty one. saved_graph_config is then
  // not consulted, so a [graph.config] table does not affect how the document is read.
  if (const toml::node* root_nodes = root.get("nodes"); root_nodes && root_nodes->is_array()) {
    nodes = root_nodes->as_array();
  } else if (const toml::node* graph_nodes = graph_table.get("nodes");
             graph_nodes && graph_nodes->is_array()) {
    nodes = graph_nodes->as_array();
    saved_config = saved_graph_config(graph_table);
    if (saved_config == nullptr) {
      deployment_shape = true;
      log->debug("   Found [[graph.nodes]] format — converting to neural_graph schema");
    }
  } else {
    log->error("❌ Missing [[nodes]] and [[graph.nodes]] arrays in TOML");
    return ErrorChain::because(fmt::format(
        "Missing [[nodes]] or [[graph.nodes]] array. Found keys: {}", debug_keys(root)));
  }
  log->debug("✅ Found {} nodes (deployment_graph={})", nodes->size(), deployment_shape);

  // A document a deployment run reads as one keeps what that run reads beyond the neural graph's
  // fields, so that the graph written again (saved, handed out) runs as the document does. A
  // document it does not read runs as the converted graph, and keeps nothing more.
  const bool deployment_document =
      deployment_shape && graph_documents::parse_graph_definition_text(text).has_value();

  graph.nodes.reserve(nodes->size());
  for (std::size_t index = 0; index < nodes->size(); ++index) {
    log->debug("   Parsing node {}...", index);
    const toml::node& element = *nodes->get(index);
    GraphNode node;
    if (deployment_shape) {
      auto converted = convert_deployment_node(element);
      if (!converted) {
        // The index counts from 0, so "deployment node 2" in the message is the third element of
        // the array.
        return std::move(converted.error())
            .context(fmt::format("Failed to convert deployment node {}", index));
      }
      node = std::move(*converted);
      // as_table() cannot be null in the next line, since the conversion above has refused an
      // element that is not a table.
      if (deployment_document)
        node.deployment = kept_keys(*element.as_table(), kDeploymentNodeKeys);
    } else {
      // A node that is not a table cannot stand as a document of its own.
      const toml::table* table = element.as_table();
      if (table == nullptr) {
        return ErrorChain::because(fmt::format("node {} is not a TOML table", index));
      }
      // Nodes at the root and nodes of a saved graph both come here. The reader knows only key
      // paths inside the node, so the node's index is added as context.
      auto read = read_graph_node_toml(*table);
      if (!read) {
        return ErrorChain::because(read.error().message)
            .context(fmt::format("Failed to parse node {} structure", index));
      }
      node = std::move(*read);
      // Kept deployment keys are refused as a deployment run of the graph would refuse them.
      if (auto kept = node.read_deployment_node(index); !kept) {
        return std::move(kept).error().context(
            fmt::format("Failed to parse node {} structure", index));
      }
    }
    log->debug("   ✅ Node {}: id={}", index, node.id);
    graph.nodes.push_back(std::move(node));
  }
  log->info("✅ Parsed {} nodes successfully", graph.nodes.size());

  // Computed from the document text, not from the Graph built out of it. It serves the log line
  // below and is not stored in the graph.
  const std::string content_hash = graph_documents::compute_graph_content_hash(text);
  log->debug("Graph integrity: content hash computed graph_id={} content_hash={}", graph.id,
             content_hash);

  // A saved graph takes its settings from [graph.config] alone; an [execution] table beside it is
  // not read. The other two shapes use [execution].
  graph.config = saved_config != nullptr ? read_saved_config(*saved_config) : read_execution(root);
  graph.coordination = optional_string(graph_table, "coordination");
  graph.env = read_environment(graph_table);
  // Read for all three shapes, ahead of the deployment keys and the metadata, so a bad clock is
  // reported before a bad tier.
  if (auto tick = read_tick(graph_table, graph); !tick) return tick.error();
  // The two branches exclude each other, because a deployment document is one where `saved_config`
  // stayed null. A document with nodes at the root takes neither.
  if (deployment_document) {
    graph.deployment = kept_keys(graph_table, kDeploymentGraphKeys);
  } else if (saved_config != nullptr) {
    if (auto kept = read_saved_deployment(graph_table, graph); !kept) return kept.error();
  }
  if (auto metadata = read_metadata(graph_table, graph); !metadata) return metadata.error();
  // Runs after read_metadata, so in a saved graph a tier or model in the graph table replaces one
  // from the metadata, and one that is absent there leaves the metadata's in place.
  if (saved_config != nullptr) {
    if (auto declared = read_declarations(graph_table, "graph", graph); !declared) {
      return declared.error();
    }
  }
  return graph;
}

// Chooses the shape by the same rules as parse_neural_graph_toml but reads no node. Text that does
// not parse gives false and no error. A true result does not promise that a full parse succeeds,
// since nodes, clock and declarations are not looked at.
bool is_saved_graph_text(std::string_view text) {
  auto parsed = base::parse_toml(text, "graph");
  if (!parsed) return false;
  const toml::table& root = *parsed;
  // Indexing a toml::table with an absent key gives an empty view, whose as_table() is null and
  // whose is_array() is false, so absent keys need no test of their own.
  const toml::table* graph = root["graph"].as_table();
  if (graph == nullptr || root["nodes"].is_array() || !(*graph)["nodes"].is_array()) return false;
  return saved_graph_config(*graph) != nullptr;
}

// Reads the file, parses its text and supplies an id when the document gives none. An error from
// either step is wrapped in a message that shows the path.
Result<Graph> load_neural_graph_file(const std::filesystem::path& path) {
  const auto log = logger();
  const std::string shown = path.string();
  log->debug("📖 Reading graph file: {}", shown);
  auto text = base::read_utf8_file(shown);
  if (!text) {
    // When the failure carries an I/O error, that becomes the cause; otherwise the cause is the
    // reader's message text.
    ErrorChain cause = text.error().io ? ErrorChain::from_io(text.error().io)
                                       : ErrorChain::because(text.error().message);
    return std::move(cause).context(fmt::format("Failed to read file: {}", shown));
  }
  log->debug("   File size: {} bytes", text->size());

  auto graph = parse_neural_graph_toml(*text);
  if (!graph) {
    return std::move(graph.error()).context(fmt::format("Failed to parse TOML from: {}", shown));
  }

  // A document that literally says `id = "unknown"` is treated like one without an id, because the
  // parser uses the same word as its fallback.
  if (graph->id == "unknown") {
    const std::filesystem::path file_name = path.filename();
    // These names give nothing to build an id from, so the graph stays "unknown". That is not an
    // error.
    if (!file_name.empty() && file_name != "." && file_name != "..") {
      const std::string stem = file_name.stem().string();
      // A file name may hold bytes that are not valid UTF-8. Such a stem is not used, which keeps
      // them out of the id and leaves it "unknown".
      if (!stem.empty() && base::is_valid_utf8(stem)) {
        std::string derived = base::to_lower_full(stem);
        // Only the last extension is cut and only spaces are replaced, one dash for each: `My
        // Graph.v2.toml` has the stem `My Graph.v2` and gives the id `my-graph.v2`.
        for (char& c : derived) {
          if (c == ' ') c = '-';
        }
        graph->id = derived;
        log->debug("Derived neural graph ID from filename derived_id={}", derived);
      }
    }
  }
  return graph;
}

}  // namespace halvex::neural_graph
