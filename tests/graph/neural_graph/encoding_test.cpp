/*
 * Pins how a graph is written as JSON, as a TOML table and as a saved TOML document, and that
 * saved documents read back as the same graph. `full_graph` gives one node with every record
 * filled and one with nothing but an id, and most tests start from it or from a fresh graph with
 * one changed value. A graph passes through `to_toml_value` to a table, then through
 * `graph_document_text` to text, and `parse_neural_graph_toml` takes it back. The forms differ in
 * what they can hold: JSON writes absent values mostly as null and takes the full unsigned range,
 * while TOML leaves absent keys out and refuses nulls and numbers above the signed 64-bit range.
 */
#include "graph/neural_graph/encoding.hpp"

#include "base/json/write.hpp"
#include "base/toml_text.hpp"
#include "graph/neural_graph/parsing.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::neural_graph {
namespace {

// 9223372036854775808, the first value that does not fit a signed 64-bit integer. `kTwoTo63 - 1`
// is therefore the largest number the TOML form accepts.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// One node with every optional record present, its open maps written out of name order.
GraphNode full_node() {
  GraphNode node;
  node.id = "full";
  // The selector's fields are `by_capability`, then `by_name`.
  node.vantle = VantleSelector{"crypto", "ferrox"};
  node.output = "out";
  node.operation = Operation{"start",
                             "ferrox",
                             {{"z", 1}, {"a", {{"y", true}, {"b", "x"}}}},
                             StringMap{{"LEVEL", "info"}}};
  // A timeout of 1500 ms, then three attempts with a backoff of 200 ms; the expected texts below
  // show which number lands under which key.
  node.constraints = Constraints{1500, RetryConfig{3, 200}};
  // Out of name order on purpose for the checks below: lists keep their order when written, only
  // the members of maps are sorted.
  node.depends_on = {"b", "a"};
  node.capabilities = {"crypto"};
  node.capabilities_provided = StringMap{{"crypto.encrypt", "chacha"}};
  node.parameter_mappings =
      std::map<std::string, StringMap>{{"crypto.derive", {{"private_key", "secret"}}}};
  node.action = "run";
  // Boost.JSON reads a braced list as an object when each element is a pair starting with a
  // string, and as an array otherwise. So `when` is an object with a single marker key, while
  // `list` is an array whose last element is an object.
  node.params = {{"when", {{"$__toml_private_datetime", "1979-05-27T07:32:00Z"}}},
                 {"list", {1, -2, 0.5, "s", boost::json::array{}, {{"k", false}}}}};
  node.node_type = "compute";
  node.dependencies = {"c"};
  node.config = {{"retries", 2}, {"nested", {{"b", 1}, {"a", 2}}}};
  node.outputs = {{"key", "bytes"}, {"tag", "text"}};
  node.fallback = "skip";
  node.cost_estimate_ms = 12;
  node.operation_dependencies = {"op"};
  node.gate = "auto";
  // In order: `min_vram_mb`, `min_ram_gb`, `min_cpu_cores`, `capability`, `max_load`. The load of
  // 0.75 has an exact binary form, so it can be compared as text and as a number.
  node.compute_requirements = ComputeRequirements{1024, 8, 4, "gpu", 0.75};
  return node;
}

// Pairs the full node with one that has only an id, so a single comparison covers both the written
// and the absent form of each record.
Graph full_graph() {
  Graph graph;
  graph.id = "demo";
  graph.version = "1.2.0";
  graph.description = "both node kinds";
  GraphNode bare;
  bare.id = "bare";
  graph.nodes = {full_node(), bare};
  // In order: `deterministic`, `parallel_phases`, `max_parallelism`, `timeout_total_ms`,
  // `checkpoint_enabled`, `rollback_on_failure`. The fields are positional, so reordering them in
  // `GraphConfig` would silently change what these tests build.
  graph.config = GraphConfig{false, true, 0, 5000, true, false};
  graph.coordination = "Continuous";
  graph.env = {{"Z", "last"}, {"A", "first"}};
  graph.genetics_tier = GeneticsTier::mito_beacon;
  graph.composition_model = CompositionModel::vellix;
  return graph;
}

// A failed conversion is recorded and an empty table returned, so the calling test goes on and its
// own comparisons fail as well. Use it only where the conversion is expected to succeed; tests of
// refusals call `to_toml_value` themselves.
toml::table toml_ok(const Graph& graph) {
  auto table = to_toml_value(graph);
  EXPECT_TRUE(table) << (table ? "" : table.error().full());
  return table ? std::move(*table) : toml::table{};
}

TEST(NeuralGraphJson, WholeGraphInNameOrder) {
  // The second node shows the rule for empty records: absent optionals come out as null, empty
  // lists as [] and empty maps as {}, so each node has the same members.
  const boost::json::value value = to_json_value(full_graph());
  // Rendered without asking for sorting: the value itself holds its members in name order.
  EXPECT_EQ(json::to_text(value),
            R"({"composition_model":"vellix",)"
            R"("config":{"checkpoint_enabled":true,"deterministic":false,"max_parallelism":0,)"
            R"("parallel_phases":true,"rollback_on_failure":false,"timeout_total_ms":5000},)"
            R"("coordination":"Continuous","description":"both node kinds",)"
            R"("env":{"A":"first","Z":"last"},"genetics_tier":"mito_beacon","id":"demo",)"
            R"("nodes":[{"action":"run","capabilities":["crypto"],)"
            R"("capabilities_provided":{"crypto.encrypt":"chacha"},)"
            R"("compute_requirements":{"capability":"gpu","max_load":0.75,"min_cpu_cores":4,)"
            R"("min_ram_gb":8,"min_vram_mb":1024},"config":{"nested":{"a":2,"b":1},"retries":2},)"
            R"("constraints":{"retry":{"backoff_ms":200,"max_attempts":3},"timeout_ms":1500},)"
            R"("cost_estimate_ms":12,"dependencies":["c"],"depends_on":["b","a"],)"
            R"("fallback":"skip","gate":"auto","id":"full","node_type":"compute",)"
            R"("operation":{"environment":{"LEVEL":"info"},"name":"start",)"
            R"("params":{"a":{"b":"x","y":true},"z":1},"target":"ferrox"},)"
            R"("operation_dependencies":["op"],"output":"out",)"
            R"("outputs":[{"name":"key","type":"bytes"},{"name":"tag","type":"text"}],)"
            R"("parameter_mappings":{"crypto.derive":{"private_key":"secret"}},)"
            R"("params":{"list":[1,-2,0.5,"s",[],{"k":false}],)"
            R"("when":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}},)"
            R"("vantle":{"by_capability":"crypto","by_name":"ferrox"}},)"
            R"({"action":null,"capabilities":[],"capabilities_provided":null,)"
            R"("compute_requirements":null,"config":{},"constraints":null,)"
            R"("cost_estimate_ms":null,"dependencies":[],"depends_on":[],"fallback":null,)"
            R"("gate":null,"id":"bare","node_type":null,"operation":null,)"
            R"("operation_dependencies":[],"output":null,"outputs":[],)"
            R"("parameter_mappings":null,"params":{},"vantle":null}],"version":"1.2.0"})");
}

TEST(NeuralGraphToml, WholeGraphTable) {
  const toml::table table = toml_ok(full_graph());
  // A toml++ table iterates in key order however it was filled, so this list pins which keys are
  // present rather than the order they were inserted in.
  std::vector<std::string> keys;
  for (const auto& [key, value] : table) keys.emplace_back(key.str());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"composition_model", "config", "coordination", "description",
                                      "env", "genetics_tier", "id", "nodes", "version"}));
  // The expected table is parsed from text, because equality looks at keys, types and values and
  // not at whether a table was written inline or as a section. The bare node lists its empty
  // arrays and tables, but none of its absent optionals.
  const auto expected = base::parse_toml(R"(
composition_model = "vellix"
coordination = "Continuous"
description = "both node kinds"
genetics_tier = "mito_beacon"
id = "demo"
version = "1.2.0"
[config]
checkpoint_enabled = true
deterministic = false
max_parallelism = 0
parallel_phases = true
rollback_on_failure = false
timeout_total_ms = 5000
[env]
A = "first"
Z = "last"

[[nodes]]
id = "full"
vantle = { by_capability = "crypto", by_name = "ferrox" }
output = "out"
operation = { name = "start", target = "ferrox", environment = { LEVEL = "info" }, params = { z = 1, a = { y = true, b = "x" } } }
constraints = { timeout_ms = 1500, retry = { max_attempts = 3, backoff_ms = 200 } }
depends_on = ["b", "a"]
capabilities = ["crypto"]
capabilities_provided = { "crypto.encrypt" = "chacha" }
parameter_mappings = { "crypto.derive" = { private_key = "secret" } }
action = "run"
params = { when = { "$__toml_private_datetime" = "1979-05-27T07:32:00Z" }, list = [1, -2, 0.5, "s", [], { k = false }] }
node_type = "compute"
dependencies = ["c"]
config = { retries = 2, nested = { b = 1, a = 2 } }
outputs = [{ name = "key", type = "bytes" }, { name = "tag", type = "text" }]
fallback = "skip"
cost_estimate_ms = 12
operation_dependencies = ["op"]
gate = "auto"
compute_requirements = { min_vram_mb = 1024, min_ram_gb = 8, min_cpu_cores = 4, capability = "gpu", max_load = 0.75 }

[[nodes]]
id = "bare"
depends_on = []
capabilities = []
params = {}
dependencies = []
config = {}
outputs = []
operation_dependencies = []
)",
                                         "expected");
  ASSERT_TRUE(expected) << expected.error().description;
  EXPECT_EQ(table, *expected);
}

// How one value of a graph comes out in either form. Each case changes the bare node or the
// graph header; `path` names the member looked at, from the graph, "nodes.0" being the node.
struct FormCase {
  const char* name;
  // Receives the graph and its first node. The node is a reference into `graph.nodes`, so a change
  // must not add nodes and then go on using it.
  std::function<void(Graph&, GraphNode&)> change;
  std::vector<std::string> path;
  // The member's JSON text. Absent optionals have "null" here, since JSON keeps the member at the
  // paths these cases look at.
  const char* json;
  const char* toml;  // the entry as a document "v = ...", or nullptr when the key is left out
};

// Follows the path from the root: "0" takes the first array element, any other step an object
// member. With {"nodes", "0", "vantle"} it goes to the node list, its first node and then that
// node's selector. A missing member gives nullptr, which differs from a member that is present and
// holds null.
const boost::json::value* json_at(const boost::json::value& root,
                                  const std::vector<std::string>& path) {
  const boost::json::value* at = &root;
  for (const std::string& step : path) {
    if (step == "0") {
      at = &at->as_array().at(0);
    } else {
      at = at->as_object().if_contains(step);
      if (at == nullptr) return nullptr;
    }
  }
  return at;
}

// The TOML counterpart of `json_at`. Here nullptr is an expected answer, because an absent value
// has no key at all in this form.
const toml::node* toml_at(const toml::table& root, const std::vector<std::string>& path) {
  const toml::node* at = &root;
  for (const std::string& step : path) {
    if (step == "0") {
      at = at->as_array()->get(0);
    } else {
      at = at->as_table()->get(step);
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

TEST(NeuralGraphForms, AbsentEmptyAndSpecialValues) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Builds the path to a member of the only node, so `node_member("env")` would mean {"nodes",
  // "0", "env"}.
  const auto node_member = [](std::string member) {
    return std::vector<std::string>{"nodes", "0", std::move(member)};
  };
  const FormCase cases[] = {
      {"no selector", [](Graph&, GraphNode&) {}, node_member("vantle"), "null", nullptr},
      {"empty selector", [](Graph&, GraphNode& n) { n.vantle = VantleSelector{}; },
       node_member("vantle"), R"({"by_capability":null,"by_name":null})", "v = {}"},
      {"selector by name only",
       [](Graph&, GraphNode& n) {
         // The two forms part here: JSON writes the unset `by_capability` as null, TOML writes
         // only `by_name`.
         n.vantle = VantleSelector{std::nullopt, "x"};
       },
       node_member("vantle"), R"({"by_capability":null,"by_name":"x"})", "v = { by_name = \"x\" }"},
      {"operation without target and environment",
       [](Graph&, GraphNode& n) {
         // An operation's absent target and environment are left out of JSON too, unlike the unset
         // fields of a selector or of constraints, which appear as null.
         n.operation = Operation{"op", std::nullopt, {}, std::nullopt};
       },
       node_member("operation"), R"({"name":"op","params":{}})",
       "v = { name = \"op\", params = {} }"},
      {"constraints without either", [](Graph&, GraphNode& n) { n.constraints = Constraints{}; },
       node_member("constraints"), R"({"retry":null,"timeout_ms":null})", "v = {}"},
      {"coordination as stored",
       [](Graph& g, GraphNode&) { g.coordination = "PiPeLiNe"; },
       {"coordination"},
       R"("PiPeLiNe")",
       "v = \"PiPeLiNe\""},
      {"no coordination", [](Graph&, GraphNode&) {}, {"coordination"}, "null", nullptr},
      {"no genetics tier", [](Graph&, GraphNode&) {}, {"genetics_tier"}, "null", nullptr},
      {"tier none is a tier",
       [](Graph& g, GraphNode&) { g.genetics_tier = GeneticsTier::none; },
       {"genetics_tier"},
       R"("none")",
       "v = \"none\""},
      {"no composition model", [](Graph&, GraphNode&) {}, {"composition_model"}, "null", nullptr},
      {"empty environment", [](Graph&, GraphNode&) {}, {"env"}, "{}", "v = {}"},
      {"no cost estimate", [](Graph&, GraphNode&) {}, node_member("cost_estimate_ms"), "null",
       nullptr},
      {"largest TOML integer", [](Graph&, GraphNode& n) { n.cost_estimate_ms = kTwoTo63 - 1; },
       node_member("cost_estimate_ms"), "9223372036854775807", "v = 9223372036854775807"},
      {"max_load NaN",
       [](Graph&, GraphNode& n) {
         // JSON has no NaN, so the value becomes null there, while TOML can write `nan`.
         n.compute_requirements = ComputeRequirements{0, 0, 0, {}, kNaN};
       },
       {"nodes", "0", "compute_requirements", "max_load"},
       "null",
       "v = nan"},
      {"max_load negative NaN",
       [](Graph&, GraphNode& n) {
         // Negating a NaN flips its sign bit. The TOML form is expected to drop that sign, so both
         // NaN cases share the same expected text.
         n.compute_requirements = ComputeRequirements{0, 0, 0, {}, -kNaN};
       },
       {"nodes", "0", "compute_requirements", "max_load"},
       "null",
       "v = nan"},
      {"max_load infinite",
       [](Graph&, GraphNode& n) {
         // Unlike a NaN, an infinity keeps its sign in TOML. In JSON it also becomes null.
         n.compute_requirements = ComputeRequirements{0, 0, 0, {}, -kInf};
       },
       {"nodes", "0", "compute_requirements", "max_load"},
       "null",
       "v = -inf"},
      {"NaN parameter loses its sign",
       [](Graph&, GraphNode& n) { n.params["x"] = -kNaN; },
       {"nodes", "0", "params", "x"},
       "null",
       "v = nan"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    graph.id = "g";
    // The node has to exist before `change` runs, which takes a reference to it. Graph and node
    // are built anew for each case, so no change carries over to the next.
    graph.nodes.emplace_back().id = "n";
    c.change(graph, graph.nodes[0]);

    const boost::json::value json_form = to_json_value(graph);
    const boost::json::value* member = json_at(json_form, c.path);
    // Required even for absent values: their JSON member must be there and hold null.
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(json::to_text(*member), c.json);

    const toml::table toml_form = toml_ok(graph);
    const toml::node* entry = toml_at(toml_form, c.path);
    if (c.toml == nullptr) {
      // Asserts that the key is missing altogether; an empty table or an empty string in its place
      // would fail.
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_NE(entry, nullptr);
    // TOML text can only be parsed as a whole document, so the expected value sits under the key
    // `v`, and the entry found is copied into a table under the same key before comparing.
    const auto expected = base::parse_toml(c.toml, "expected");
    ASSERT_TRUE(expected) << expected.error().description;
    toml::table holder;
    holder.insert("v", *entry);
    EXPECT_EQ(holder, *expected);
    // toml++ counts any two NaNs as equal, so the sign is looked at by itself.
    if (const auto* number = entry->as_floating_point()) {
      // The NaN test comes first because -inf also has its sign bit set and is a correct result in
      // the infinity case.
      EXPECT_FALSE(std::isnan(number->get()) && std::signbit(number->get()));
    }
  }
}

// Every unsigned field of the graph: written in full to JSON, refused by TOML above 2^63 - 1.
TEST(NeuralGraphForms, UnsignedNumbersAboveTheTomlRange) {
  // `set` writes the number into one field of a graph that already has one node. Other numbers
  // given along with it are 0 or 1, so a refusal can only come from the field under test.
  struct Field {
    const char* name;
    std::function<void(Graph&, std::uint64_t)> set;
  };
  const Field fields[] = {
      {"cost_estimate_ms", [](Graph& g, std::uint64_t v) { g.nodes[0].cost_estimate_ms = v; }},
      {"timeout_ms",
       [](Graph& g, std::uint64_t v) {
         g.nodes[0].constraints = Constraints{v, std::nullopt};
       }},
      {"backoff_ms",
       [](Graph& g, std::uint64_t v) {
         g.nodes[0].constraints = Constraints{std::nullopt, RetryConfig{1, v}};
       }},
      {"max_parallelism", [](Graph& g, std::uint64_t v) { g.config.max_parallelism = v; }},
      {"timeout_total_ms", [](Graph& g, std::uint64_t v) { g.config.timeout_total_ms = v; }},
      {"min_vram_mb",
       [](Graph& g, std::uint64_t v) {
         g.nodes[0].compute_requirements = {v, 0, 0, {}, 0};
       }},
      {"min_ram_gb",
       [](Graph& g, std::uint64_t v) {
         g.nodes[0].compute_requirements = {0, v, 0, {}, 0};
       }},
      {"min_cpu_cores",
       [](Graph& g, std::uint64_t v) {
         g.nodes[0].compute_requirements = {0, 0, v, {}, 0};
       }},
      {"operation params",
       [](Graph& g, std::uint64_t v) {
         g.nodes[0].operation = Operation{"op", std::nullopt, {{"n", v}}, std::nullopt};
       }},
      {"nested params",
       [](Graph& g, std::uint64_t v) {
         // Puts the number below two keys inside the open map, which shows that the range check
         // goes through nested values and not just the top level.
         g.nodes[0].params["a"] = {{"b", {v}}};
       }},
      {"config", [](Graph& g, std::uint64_t v) { g.nodes[0].config["n"] = v; }},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    // Both ends of the refused range: 2^63, the first value too large, and 2^64 - 1, the largest
    // the field can hold.
    for (const std::uint64_t number : {kTwoTo63, std::numeric_limits<std::uint64_t>::max()}) {
      Graph graph;
      graph.nodes.emplace_back().id = "n";
      field.set(graph, number);
      // Looks for the decimal digits in the JSON text, so a number rounded through a double or
      // wrapped to a negative one would not be found.
      EXPECT_NE(json::to_text(to_json_value(graph)).find(std::to_string(number)),
                std::string::npos);
      const auto table = to_toml_value(graph);
      ASSERT_FALSE(table);
      // The message is the same for each field and does not say which one was too large.
      EXPECT_EQ(table.error().full(), "u64 value was too large");
    }
    Graph graph;
    graph.nodes.emplace_back().id = "n";
    // One below the limit must pass for the same field, which shows that the refusal above came
    // from the size of the number and not from the record holding it.
    field.set(graph, kTwoTo63 - 1);
    EXPECT_TRUE(to_toml_value(graph));
  }
}

// A null anywhere inside a node's open maps has no TOML form; JSON keeps it.
TEST(NeuralGraphForms, NullInsideNodeMaps) {
  struct Case {
    // The changes place a null directly, inside an array and below another member, and cover
    // `params`, `config` and the operation's own params.
    const char* name;
    std::function<void(GraphNode&)> change;
  };
  const Case cases[] = {
      {"params member", [](GraphNode& n) { n.params["x"] = nullptr; }},
      {"array element deep in params",
       [](GraphNode& n) {
         n.params["x"] = {{"y", {1, nullptr}}};
       }},
      {"config member",
       [](GraphNode& n) {
         n.config["x"] = {{"y", nullptr}};
       }},
      {"operation params",
       [](GraphNode& n) {
         n.operation = Operation{"op", std::nullopt, {{"x", {nullptr}}}, std::nullopt};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    graph.nodes.emplace_back().id = "n";
    c.change(graph.nodes[0]);
    const GraphNode& node = graph.nodes[0];
    const boost::json::value json_form = to_json_value(graph);
    const boost::json::value& written = json_form.at("nodes").at(0);
    // Compares whole values with the node's own maps, so a null that was dropped or replaced on
    // the way to JSON would show up.
    EXPECT_EQ(written.at("params"), boost::json::value(node.params));
    EXPECT_EQ(written.at("config"), boost::json::value(node.config));
    // Only the last case sets an operation. In the others the written member is null, and looking
    // up `params` in it would throw.
    if (node.operation) {
      EXPECT_EQ(written.at("operation").at("params"), boost::json::value(node.operation->params));
    }
    const auto table = to_toml_value(graph);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().full(), "unsupported unit type");
  }
}

// Runs both writing steps, graph to table and table to document text. On failure it records the
// error and returns an empty string, so callers go on to a parse or a comparison that reports the
// text they got.
std::string document_ok(const Graph& graph) {
  auto text = graph_document_text(toml_ok(graph));
  EXPECT_TRUE(text) << (text ? "" : text.error().full());
  return text ? *text : std::string();
}

// Texts a careless writer would break: quotes, escapes, line breaks, keys that need quoting.
Graph awkward_graph() {
  Graph graph;
  graph.id = "awkward";
  graph.version = "0.1.0";
  // Holds a line break, double quotes, a tab, a backslash and both kinds of triple quote, so no
  // TOML string style can carry it without some escaping, plus a character outside ASCII.
  graph.description = "line one\nline \"two\"\t\\ end ''' \"\"\" ü";
  graph.coordination = "continuous";
  // Each key needs quotes in TOML. Unquoted, `a.b` would be read as a table `a` holding `b`, and
  // an empty key or one with a space would not parse.
  graph.env = {{"", "empty key"}, {"a.b", "dotted"}, {"with space", "x"}, {"ключ", "é"}};
  GraphNode first;
  first.id = "first";
  first.capabilities = {"crypto", "tls"};
  first.fallback = "skip";
  // The largest integer the TOML form takes, which must come back without losing a digit.
  first.cost_estimate_ms = kTwoTo63 - 1;
  first.operation_dependencies = {"warm"};
  first.gate = "remote-1";
  GraphNode second;
  second.id = "second";
  second.depends_on = {"first"};
  graph.nodes = {first, second};
  return graph;
}

// A saved document reads back as the graph that was saved: node operations, constraints,
// translations, compute requirements, the run configuration, tier and model included.
TEST(NeuralGraphDocument, SavedGraphReadsBackWhole) {
  Graph awkward = awkward_graph();
  awkward.config = GraphConfig{false, false, 9, 10, true, false};
  awkward.genetics_tier = GeneticsTier::tag;
  awkward.composition_model = CompositionModel::nucleated;
  // Keeps the full header and drops the nodes, so an empty node list has to survive the trip as
  // well.
  Graph no_nodes = full_graph();
  no_nodes.nodes.clear();
  Graph unusual_load = full_graph();
  // An infinity equals itself, so the whole-graph comparison below still works. A NaN would not,
  // and even a correct trip would look like a difference.
  unusual_load.nodes[0].compute_requirements->max_load = std::numeric_limits<double>::infinity();
  const std::pair<const char*, Graph> cases[] = {
      {"every member", full_graph()},
      {"awkward texts", awkward},
      {"no nodes", no_nodes},
      {"infinite load", unusual_load},
  };
  for (const auto& [name, graph] : cases) {
    SCOPED_TRACE(name);
    const std::string text = document_ok(graph);
    auto document = base::parse_toml(text, "saved");
    ASSERT_TRUE(document) << document.error().description << "\n" << text;
    // The saved form keeps everything, nodes included, under the single top-level table `graph`,
    // whereas the table from `to_toml_value` has the same members at its root.
    ASSERT_EQ(document->size(), 1u);
    ASSERT_TRUE(document->get("graph") && document->get("graph")->is_table());

    auto read = parse_neural_graph_toml(text);
    ASSERT_TRUE(read) << read.error().full() << "\n" << text;
    // Compares the graphs field by field. The JSON comparison after it cannot replace this,
    // because there an infinite load turns into null on both sides.
    EXPECT_EQ(*read, graph) << text;
    // What graph.get hands out is what was saved.
    EXPECT_EQ(to_json_value(*read), to_json_value(graph)) << text;
  }
}

// A file saved before reads back whole: the text below is what the writer has always written.
TEST(NeuralGraphDocument, FileSavedEarlierReadsBackWhole) {
  // The raw string must keep its exact spacing, because the last expectation of the test compares
  // it with freshly written text. Indentation, blank lines, key order and the empty tables are all
  // part of what is pinned.
  constexpr std::string_view kSaved = R"([graph]
composition_model = "vellix"
coordination = "sequential"
description = "saved"
genetics_tier = "nuclear"
id = "kept"
version = "2.0.0"

    [graph.config]
    checkpoint_enabled = true
    deterministic = false
    max_parallelism = 7
    parallel_phases = false
    rollback_on_failure = false
    timeout_total_ms = 1234

    [graph.env]
    MODE = "test"

    [[graph.nodes]]
    capabilities = []
    dependencies = []
    depends_on = []
    id = "call"
    operation_dependencies = []
    outputs = []

        [graph.nodes.capabilities_provided]
        "crypto.sign" = "sign"

        [graph.nodes.config]

        [graph.nodes.constraints]
        timeout_ms = 900

            [graph.nodes.constraints.retry]
            backoff_ms = 10
            max_attempts = 2

        [graph.nodes.operation]
        name = "rpc_call"

            [graph.nodes.operation.params]
            method = "crypto.sign"
            target = "ferrox"

        [graph.nodes.params]
)";
  Graph saved;
  saved.id = "kept";
  saved.version = "2.0.0";
  saved.description = "saved";
  // `max_parallelism` is 7 and `timeout_total_ms` 1234, as in the [graph.config] section above,
  // which holds all six settings.
  saved.config = GraphConfig{false, false, 7, 1234, true, false};
  saved.coordination = "sequential";
  saved.env = {{"MODE", "test"}};
  saved.genetics_tier = GeneticsTier::nuclear;
  saved.composition_model = CompositionModel::vellix;
  // The reference stays valid only while no other node is added to `saved.nodes`.
  GraphNode& call = saved.nodes.emplace_back();
  call.id = "call";
  // In the saved text `target` stands under the operation's params, not beside its name. It must
  // stay there when read, so the operation's own target is empty, and the final `{}` means no
  // environment.
  call.operation =
      Operation{"rpc_call", std::nullopt, {{"method", "crypto.sign"}, {"target", "ferrox"}}, {}};
  call.constraints = Constraints{900, RetryConfig{2, 10}};
  call.capabilities_provided = StringMap{{"crypto.sign", "sign"}};

  auto read = parse_neural_graph_toml(kSaved);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(*read, saved);
  // The writer still writes that text, byte for byte.
  EXPECT_EQ(document_ok(saved), kSaved);
}

// A hand-written document in the graph-definition form is still converted node by node, and
// so is one whose [graph.config] does not hold the run settings a saved graph carries.
TEST(NeuralGraphDocument, GraphDefinitionDocumentsStillConvert) {
  // Both documents give the node a single `capability`, a key the saved form does not use. The
  // second adds a [graph.config] with one setting instead of the full six.
  const std::string_view texts[] = {
      "[graph]\nid = \"d\"\n[[graph.nodes]]\nid = \"n\"\ncapability = \"crypto.sign\"\n",
      "[graph]\nid = \"d\"\n[graph.config]\ndeterministic = false\n"
      "[[graph.nodes]]\nid = \"n\"\ncapability = \"crypto.sign\"\n",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    auto read = parse_neural_graph_toml(text);
    ASSERT_TRUE(read) << read.error().full();
    // The lone `deterministic` entry does not make the second document a saved graph: its run
    // settings equal the defaults, just as when the section is absent.
    EXPECT_EQ(read->config, GraphConfig{});
    ASSERT_EQ(read->nodes.size(), 1u);
    ASSERT_TRUE(read->nodes[0].operation);
    // Conversion turns `capability = "crypto.sign"` into an operation named `capability_call` and
    // also lists the capability on the node.
    EXPECT_EQ(read->nodes[0].operation->name, "capability_call");
    EXPECT_EQ(read->nodes[0].capabilities, std::vector<std::string>{"crypto.sign"});
  }
}

// The TOML writer leaves a key of bare-key characters and a "'", a tab or a line break
// unquoted, which no reader takes back: such a graph is refused, never saved unreadable. The
// same characters beside one that needs quoting anyway are written quoted and come back.
TEST(NeuralGraphDocument, KeysTheWriterCannotQuoteAreRefused) {
  struct Case {
    std::string key;
    // Whether the document is written. Each character that causes a refusal is tried again next to
    // a space: "tab\tkey" is refused, while "tab\tand space" gets quotes because of the space and
    // is saved.
    bool saved;
  };
  const Case cases[] = {
      {"crypto'ecdh_derive", false}, {"tab\tkey", false},      {"line\nkey", false},
      {"it's here", true},           {"tab\tand space", true}, {"plain-key_1", true},
  };
  for (const auto& c : cases) {
    Graph graph = awkward_graph();
    // The same key goes into the environment and into both levels of a node's parameter mappings,
    // so it stands at different depths of the document.
    graph.env = {{c.key, "v"}};
    graph.nodes[0].parameter_mappings =
        std::map<std::string, StringMap>{{c.key, StringMap{{c.key, "x"}}}};
    // The conversion to a table is expected to succeed for each key, since a table can hold any
    // text as a key. The refusal comes only from the step that writes the text.
    auto text = graph_document_text(toml_ok(graph));
    if (!c.saved) {
      // Reading `*text` is fine in this message: it is evaluated only if the assertion fails,
      // which means there is a text to show.
      ASSERT_FALSE(text) << testing::PrintToString(c.key) << "\n" << *text;
      EXPECT_EQ(text.error().message(), "Failed to serialize graph to TOML");
      continue;
    }
    ASSERT_TRUE(text) << testing::PrintToString(c.key) << ": " << text.error().full();
    auto read = parse_neural_graph_toml(*text);
    ASSERT_TRUE(read) << read.error().full() << "\n" << *text;
    EXPECT_EQ(read->env, graph.env) << *text;
  }
}

// The node writer and the executor-shape node reader agree: every record of a node, the
// date-time marker included, survives a trip through TOML text.
TEST(NeuralGraphDocument, NodeTablesReadBackAsExecutorNodes) {
  // Starts from the full graph, so the nodes read back include the one with every record as well
  // as the bare one.
  Graph graph = full_graph();
  // Adds a negative integer to the open map.
  graph.nodes[0].params["big"] = std::int64_t{-5};
  toml::table table = toml_ok(graph);
  toml::table document;
  // The reader also takes nodes from a top-level `nodes` array next to a small `graph` header.
  // That layout is built by hand here, so the text does not go through `graph_document_text`.
  document.insert("graph", toml::table{{"id", "demo"}});
  // Moves the node array out of `table`, which must not be read for its nodes afterwards.
  document.insert("nodes", std::move(*table.get_as<toml::array>("nodes")));
  std::ostringstream text;
  text << toml::toml_formatter(document);

  auto read = parse_neural_graph_toml(text.str());
  ASSERT_TRUE(read) << read.error().full() << "\n" << text.str();
  // Only the nodes are compared, because the header was cut down to its id and the rest of the
  // graph never reached the text.
  EXPECT_EQ(read->nodes, graph.nodes) << text.str();
}

}  // namespace
}  // namespace halvex::neural_graph
