/*
 * Checks the JSON readers of a graph, its configuration and its nodes against fixed texts and
 * exact error messages. A record can be written as an object, read by member name in sorted order,
 * or as an array, read by position, so a text with several faults reports a different one in each
 * form. Refusals sit in tables run by expect_cases, and further tests compare what successful
 * reads return. Most graph texts are built from kConfig and graph_json, which together give a
 * readable document that a test then extends or damages.
 */
#include "graph/neural_graph/json_decoding.hpp"

#include "graph/neural_graph/json_read_cases.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

namespace halvex::neural_graph {
namespace {

using neural_graph_testing::expect_cases;

// Spells out the same six values that a default GraphConfig holds, so tests can compare a graph
// read from it with GraphConfig{} or with a default Graph. It has no comma at its end and fits
// after "config": as well as in an array position.
constexpr const char* kConfig =
    R"({"deterministic":true,"parallel_phases":true,"max_parallelism":3,)"
    R"("timeout_total_ms":60000,"checkpoint_enabled":false,"rollback_on_failure":true})";

// A graph object with the five required members and whatever `extra` adds in front.
std::string graph_json(const std::string& extra) {
  // A non-empty `extra` has to end in a comma, because "id" follows it directly. Its place at the
  // front does not affect which error is reported, since members are read in name order.
  return R"({)" + extra + R"("id":"g","version":"1","description":"d","nodes":[],"config":)" +
         kConfig + "}";
}

TEST(GraphConfigJson, FormsAndRefusals) {
  // Both forms need all six values, and an unknown member such as "notes" is skipped. The numbers
  // have no limits beyond their type: 0 and 18446744073709551615, which is 2^64 - 1, are both
  // accepted. A fraction or an exponent makes a number floating point even if it is whole, so 1e3
  // is refused and quoted as 1000.0. A negative integer is a wrong value and not a wrong type.
  expect_cases(
      read_graph_config,
      {
          {R"({"rollback_on_failure":true,"checkpoint_enabled":false,"timeout_total_ms":0,)"
           R"("max_parallelism":0,"parallel_phases":true,"deterministic":true,"notes":"x"})",
           ""},
          {R"({"deterministic":true,"parallel_phases":true,"max_parallelism":18446744073709551615,)"
           R"("timeout_total_ms":18446744073709551615,"checkpoint_enabled":false,)"
           R"("rollback_on_failure":true})",
           ""},
          {R"([true, true, 3, 60000, false, true])", ""},
          {R"([true, true, 3, 60000, false])",
           "invalid length 5, expected struct GraphConfig with 6 elements"},
          {R"([])", "invalid length 0, expected struct GraphConfig with 6 elements"},
          {R"([true, true, 3, 60000, false, true, true])",
           "invalid length 7, expected fewer elements in array"},
          // The TOML form has a default for every key; the JSON form has none.
          {R"({"deterministic":true,"parallel_phases":true,"max_parallelism":3,)"
           R"("timeout_total_ms":1,"rollback_on_failure":true})",
           "missing field `checkpoint_enabled`"},
          // Missing members are reported in declared order, not by name.
          {R"({"max_parallelism":3,"timeout_total_ms":1})", "missing field `deterministic`"},
          {R"({"deterministic":true,"max_parallelism":3,"timeout_total_ms":1})",
           "missing field `parallel_phases`"},
          {R"([true, true, 4.0, 1, false, true])",
           "invalid type: floating point `4.0`, expected usize"},
          {R"([true, true, -1, 1, false, true])", "invalid value: integer `-1`, expected usize"},
          {R"([true, true, 3, 5.0, false, true])",
           "invalid type: floating point `5.0`, expected u64"},
          {R"([true, true, 3, 1e3, false, true])",
           "invalid type: floating point `1000.0`, expected u64"},
          {R"([true, true, 3, -2, false, true])", "invalid value: integer `-2`, expected u64"},
          {R"([null, true, 3, 1, false, true])", "invalid type: null, expected a boolean"},
          {R"([true, true, 3, 1, "true", true])",
           "invalid type: string \"true\", expected a boolean"},
          {R"([true, true, 3, 1, false, 0])", "invalid type: integer `0`, expected a boolean"},
          {R"("config")", "invalid type: string \"config\", expected struct GraphConfig"},
          {R"(null)", "invalid type: null, expected struct GraphConfig"},
          // Members are read by name: "checkpoint_enabled" comes before "deterministic", however
          // they were written, and a bad member fails before any missing one is looked for.
          {R"({"deterministic":0,"checkpoint_enabled":"x"})",
           "invalid type: string \"x\", expected a boolean"},
          {R"({"timeout_total_ms":-1})", "invalid value: integer `-1`, expected u64"},
      });
  // The array positions follow the field order of GraphConfig, so the same six values in braces
  // build the expected record.
  const auto config = read_graph_config(boost::json::parse(R"([false, true, 8, 0, true, false])"));
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (GraphConfig{false, true, 8, 0, true, false}));
  // The table above shows only that the largest numbers are accepted. Here they must also come
  // back exactly; a detour through a double would round 2^64 - 1 up to 2^64.
  const auto largest = read_graph_config(boost::json::parse(
      R"([true, true, 18446744073709551615, 18446744073709551615, false, true])"));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->max_parallelism, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(largest->timeout_total_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(GraphNodeJson, FormsAndRefusals) {
  // Only "id" is required. Optional records and numbers may be null, but a list or map that is
  // present must really be one, so "params": null is refused although leaving params out is fine.
  // Apart from missing fields, the messages do not name the member at fault. The text with 21
  // elements fills the first 20 positions with readable values, since a bad one among them would
  // be reported before the length.
  expect_cases(
      read_graph_node,
      {
          {R"({"id":"n","name":"ignored","vantle":null,"operation":null,"constraints":null,)"
           R"("compute_requirements":null,"output":null,"cost_estimate_ms":null})",
           ""},
          {R"({"id":""})", ""},  // ids are not checked here
          {R"({"name":"n"})", "missing field `id`"},
          {R"({"id":null})", "invalid type: null, expected a string"},
          {R"([])", "invalid length 0, expected struct GraphNode with 20 elements"},
          {R"(["n", null, null, null, null, [], [], null, null, null, {}, null, [], {}, [],)"
           R"( null, null, [], null, null, 1])",
           "invalid length 21, expected fewer elements in array"},
          {R"(7)", "invalid type: integer `7`, expected struct GraphNode"},
          {R"({"id":"n","depends_on":"a"})", "invalid type: string \"a\", expected a sequence"},
          {R"({"id":"n","capabilities":null})", "invalid type: null, expected a sequence"},
          {R"({"id":"n","dependencies":[1]})", "invalid type: integer `1`, expected a string"},
          {R"({"id":"n","outputs":{}})", "invalid type: map, expected a sequence"},
          {R"({"id":"n","outputs":[{"name":"o"}]})", "missing field `type`"},
          {R"({"id":"n","cost_estimate_ms":-5})", "invalid value: integer `-5`, expected u64"},
          {R"({"id":"n","cost_estimate_ms":-5.0})",
           "invalid type: floating point `-5.0`, expected u64"},
          {R"({"id":"n","cost_estimate_ms":5.0})",
           "invalid type: floating point `5.0`, expected u64"},
          {R"({"id":"n","params":null})", "invalid type: null, expected a map"},
          {R"({"id":"n","config":[]})", "invalid type: sequence, expected a map"},
          {R"({"id":"n","capabilities_provided":{"a":1}})",
           "invalid type: integer `1`, expected a string"},
          {R"({"id":"n","parameter_mappings":{"m":null}})", "invalid type: null, expected a map"},
          {R"({"id":"n","operation":{"target":"t"}})", "missing field `name`"},
          {R"({"id":"n","gate":false})", "invalid type: boolean `false`, expected a string"},
          // By name, "action" comes before "vantle" and "id": its error is the one reported.
          {R"({"vantle":5,"id":6,"action":7})", "invalid type: integer `7`, expected a string"},
          {R"({"vantle":5,"id":"n"})", "invalid type: integer `5`, expected struct VantleSelector"},
          // In the array form the positions are read in order.
          {R"([5, 6])", "invalid type: integer `5`, expected a string"},
      });
}

// In the second row "retry" sorts before "timeout_ms", so its missing backoff_ms is reported and
// the -1 is not reached. The keys of parameter_mappings follow the same rule, "a" before "z". In
// the last row position 0 is min_vram_mb, so 1.5 fails before the -1 at position 2.
TEST(GraphNodeJson, SubRecordsReadTheirMembersByName) {
  // Each value holds two faults; the one whose member name sorts first is reported, whatever
  // order the sender wrote the members in.
  expect_cases(read_graph_node,
               {
                   {R"({"id":"n","operation":{"name":1,"environment":{"A":2}}})",
                    "invalid type: integer `2`, expected a string"},
                   {R"({"id":"n","constraints":{"timeout_ms":-1,"retry":{"max_attempts":1}}})",
                    "missing field `backoff_ms`"},
                   {R"({"id":"n","constraints":{"retry":{"max_attempts":-1,"backoff_ms":1.5}}})",
                    "invalid type: floating point `1.5`, expected u64"},
                   {R"({"id":"n","compute_requirements":{"min_vram_mb":1.5,"min_cpu_cores":-1}})",
                    "invalid value: integer `-1`, expected usize"},
                   {R"({"id":"n","compute_requirements":{"min_vram_mb":1.5,"max_load":"x"}})",
                    "invalid type: string \"x\", expected f64"},
                   {R"({"id":"n","parameter_mappings":{"z":{"k":1},"a":{"k":false}}})",
                    "invalid type: boolean `false`, expected a string"},
                   // The array form reads by position.
                   {R"({"id":"n","compute_requirements":[1.5, 0, -1]})",
                    "invalid type: floating point `1.5`, expected u64"},
               });
}

TEST(GraphNodeJson, ReadsEveryMember) {
  // Sets all 20 members in an unsorted order and with mostly different values, so a mix-up between
  // two members shows. A member added to GraphNode belongs here as well; otherwise the comparison
  // below sees its default on both sides and cannot tell whether it is read.
  const auto node = read_graph_node(boost::json::parse(R"({
    "compute_requirements": {"min_vram_mb": 8, "capability": "gpu"},
    "operation": {"name": "start", "params": {"x": [1, {"y": null}]}},
    "id": "n",
    "vantle": {"by_name": "roduv"},
    "output": "out",
    "constraints": {"timeout_ms": 5, "retry": {"max_attempts": 2, "backoff_ms": 10}},
    "depends_on": ["b", "a"],
    "capabilities": ["c1"],
    "capabilities_provided": {"m": "p"},
    "parameter_mappings": {"m": {"s": "t"}},
    "action": "act",
    "params": {"p": 1},
    "node_type": "kind",
    "dependencies": ["d"],
    "config": {"timeout_ms": 3},
    "outputs": [{"name": "o", "type": "t"}],
    "fallback": "f",
    "cost_estimate_ms": 18446744073709551615,
    "operation_dependencies": ["od"],
    "gate": "auto"
  })"));
  ASSERT_TRUE(node) << node.error().message;
  GraphNode expected;
  expected.id = "n";
  // One member is enough for a selector; the one that was not written stays empty.
  expected.vantle = VantleSelector{std::nullopt, "roduv"};
  expected.output = "out";
  // Open maps are kept as JSON of any depth, so the array, the inner object and its null all have
  // to come back unchanged.
  expected.operation =
      Operation{"start", std::nullopt, boost::json::parse(R"({"x":[1,{"y":null}]})").as_object(),
                std::nullopt};
  expected.constraints = Constraints{5, RetryConfig{2, 10}};
  // The list keeps the order in which it was written; it is not sorted.
  expected.depends_on = {"b", "a"};
  expected.capabilities = {"c1"};
  expected.capabilities_provided = StringMap{{"m", "p"}};
  expected.parameter_mappings = std::map<std::string, StringMap>{{"m", {{"s", "t"}}}};
  expected.action = "act";
  expected.params = {{"p", 1}};
  expected.node_type = "kind";
  expected.dependencies = {"d"};
  expected.config = {{"timeout_ms", 3}};
  expected.outputs = {NodeOutput{"o", "t"}};
  expected.fallback = "f";
  // The largest u64 value must survive exactly, as in the configuration.
  expected.cost_estimate_ms = std::numeric_limits<std::uint64_t>::max();
  expected.operation_dependencies = {"od"};
  expected.gate = "auto";
  // Only 8 and "gpu" come from the text. The members left out become 0, 0 and 0.0 and not empty
  // optionals.
  expected.compute_requirements = ComputeRequirements{8, 0, 0, "gpu", 0.0};
  EXPECT_EQ(*node, expected);

  // One string in the array form is a node with that id and nothing else.
  const auto bare = read_graph_node(boost::json::parse(R"(["only"])"));
  // A single element is enough here because each later position has a default, unlike the array
  // forms of Operation and GraphConfig, which refuse an array this short.
  ASSERT_TRUE(bare);
  GraphNode only;
  only.id = "only";
  EXPECT_EQ(*bare, only);
}

TEST(GraphJson, FormsAndRefusals) {
  // The composed texts are named variables because a RecordCase holds only a pointer to its
  // characters, which must stay alive until expect_cases has run.
  const std::string without_config = R"({"id":"g","version":"1","description":"d","nodes":[]})";
  const std::string without_id_and_config = R"({"version":"1","description":"d","nodes":[]})";
  // Holds two faults: a number as "id" and a config with only its first member. Config is read
  // first, so the missing parallel_phases is what gets reported.
  const std::string bad_config_and_id =
      R"({"id":5,"version":"1","description":"d","nodes":[],"config":{"deterministic":true}})";
  // The five required members come first in the array form, so this is the shortest list that can
  // be read. The next text has ten elements, one more than the record holds, and all of them are
  // readable so that only the length can fail.
  const std::string five = std::string(R"(["g", "1", "d", [], )") + kConfig + "]";
  const std::string ten =
      std::string(R"(["g", "1", "d", [], )") + kConfig + R"(, null, {}, null, null, null])";
  const std::string nuclear_object = graph_json(R"("genetics_tier":{"nuclear":null},)");
  // "metadata" and "signature" do not disturb the read, whatever their shape, and a null
  // coordination counts as absent.
  const std::string ignored = graph_json(
      R"("metadata":{"x":1},"signature":[1,2],"coordination":null,"composition_model":"vellix",)");
  const std::string env_null = graph_json(R"("env":null,)");
  const std::string env_number = graph_json(R"("env":{"B":"b","A":1},)");
  const std::string capital_tier = graph_json(R"("genetics_tier":"Nuclear",)");
  const std::string model_number = graph_json(R"("composition_model":2,)");
  const std::string nodes_object =
      std::string(R"({"id":"g","version":"1","description":"d","nodes":{},"config":)") + kConfig +
      "}";
  // Swaps the empty node list, which is 10 characters long, for three nodes. The position found in
  // one copy of the text holds for the other because both calls build the same string. If
  // graph_json wrote the list differently, find would fail and replace would throw. Of the new
  // nodes the first is good, the second has text where a list belongs and the third has no id;
  // only the second's error may appear.
  const std::string second_node_bad =
      graph_json("").replace(graph_json("").find(R"("nodes":[])"), 10,
                             R"("nodes":[{"id":"a"},{"id":"b","depends_on":"a"},{"x":1}])");
  // Four elements fail with length 4, the position of config, while five pass. Leaving "env" out
  // is fine, but a null in its place is refused, which differs from "coordination". Errors inside
  // nodes and config come out unchanged, with no hint of where in the graph they arose.
  expect_cases(
      [](const boost::json::value& value) { return read_graph(value); },
      {
          {graph_json("").c_str(), ""},
          {ignored.c_str(), ""},
          {nuclear_object.c_str(), ""},
          {five.c_str(), ""},
          {without_config.c_str(), "missing field `config`"},
          {without_id_and_config.c_str(), "missing field `id`"},
          {R"({})", "missing field `id`"},
          // "config" is read before "id": member order is name order.
          {bad_config_and_id.c_str(), "missing field `parallel_phases`"},
          {R"(["g", "1", "d", []])", "invalid length 4, expected struct Graph with 9 elements"},
          {R"([])", "invalid length 0, expected struct Graph with 9 elements"},
          {ten.c_str(), "invalid length 10, expected fewer elements in array"},
          {R"("g")", "invalid type: string \"g\", expected struct Graph"},
          {env_null.c_str(), "invalid type: null, expected a map"},
          {env_number.c_str(), "invalid type: integer `1`, expected a string"},
          {capital_tier.c_str(),
           "unknown variant `Nuclear`, expected one of `none`, `tag`, `mito_beacon`, `nuclear`"},
          {model_number.c_str(), "invalid type: integer `2`, expected string or map"},
          {nodes_object.c_str(), "invalid type: map, expected a sequence"},
          // The first bad node ends the read with its own error.
          {second_node_bad.c_str(), "invalid type: string \"a\", expected a sequence"},
          // "description" comes before "version" by name.
          {R"({"version":1,"description":2})", "invalid type: integer `2`, expected a string"},
          {R"({"version":1,"description":"d","coordination":3})",
           "invalid type: integer `3`, expected a string"},
      });
}

TEST(GraphJson, ReadsMembersAndDefaults) {
  // The tier is given as text and the composition model as a single-key object, so both spellings
  // are covered within one graph.
  const auto graph = read_graph(boost::json::parse(
      graph_json(R"("coordination":"Continuous","env":{"gate-b":"tcp://h:1","A":"a"},)"
                 R"("genetics_tier":"mito_beacon","composition_model":{"nucleated":null},)")));
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_EQ(graph->id, "g");
  EXPECT_EQ(graph->version, "1");
  EXPECT_EQ(graph->description, "d");
  EXPECT_TRUE(graph->nodes.empty());
  EXPECT_EQ(graph->config, GraphConfig{});
  // The word is stored as it was written; only the is_continuous check ignores case.
  EXPECT_EQ(graph->coordination, "Continuous");
  EXPECT_TRUE(graph->is_continuous());
  EXPECT_EQ(graph->env, (StringMap{{"A", "a"}, {"gate-b", "tcp://h:1"}}));
  EXPECT_EQ(graph->genetics_tier, GeneticsTier::mito_beacon);
  EXPECT_EQ(graph->composition_model, CompositionModel::nucleated);

  // The array form: nodes keep their order; the optional positions may be null.
  const auto listed =
      read_graph(boost::json::parse(std::string(R"(["g", "1", "d", [{"id":"b"}, ["a"]], )") +
                                    kConfig + R"(, null, {"K":"v"}, "tag", null])"));
  ASSERT_TRUE(listed) << listed.error().message;
  // One list may mix the forms: the first node is an object, the second an array of one element.
  // The size is asserted first because the indexing below is unchecked.
  ASSERT_EQ(listed->nodes.size(), 2U);
  EXPECT_EQ(listed->nodes[0].id, "b");
  EXPECT_EQ(listed->nodes[1].id, "a");
  // The positions after config are coordination, env, genetics_tier and composition_model. A null
  // in an optional one reads as absent.
  EXPECT_FALSE(listed->coordination);
  EXPECT_EQ(listed->env, (StringMap{{"K", "v"}}));
  EXPECT_EQ(listed->genetics_tier, GeneticsTier::tag);
  EXPECT_FALSE(listed->composition_model);

  // Five positions: nothing optional is declared.
  const auto five =
      read_graph(boost::json::parse(std::string(R"(["", "", "", [], )") + kConfig + "]"));
  ASSERT_TRUE(five);
  // Empty text is accepted for the id, version and description, and kConfig repeats the defaults,
  // so the result has to equal a graph that was never filled.
  Graph bare;
  EXPECT_EQ(*five, bare);
}

// The clock of a continuous graph: by name or in order, only the rate required, null as none.
TEST(GraphJson, ReadsTheClockOfTheObjectForm) {
  // Places the given text as the "tick" member of an otherwise complete graph and adds the comma
  // that graph_json needs.
  const auto clock = [](const std::string& tick) {
    return read_graph(boost::json::parse(graph_json(R"("tick":)" + tick + ",")));
  };
  // The two members left out become 100.0 and 4.0, and the integer 30 is accepted as a floating
  // point rate.
  EXPECT_EQ(clock(R"({"target_hz":30})")->tick, (TickConfig{30.0, 100.0, 4.0}));
  EXPECT_EQ(clock("[30, 50, 2.5]")->tick, (TickConfig{30.0, 50.0, 2.5}));
  EXPECT_EQ(clock("null")->tick, std::nullopt);
  // Leaving the member out gives the same result as writing null.
  EXPECT_EQ(read_graph(boost::json::parse(graph_json("")))->tick, std::nullopt);
  // The rate has no default, so a clock that sets only another member is refused.
  EXPECT_EQ(clock(R"({"max_accumulator_ms":5})").error().message, "missing field `target_hz`");
  // Only the refusal is checked here; the message may change without breaking this test.
  EXPECT_FALSE(clock(R"("fast")"));
}

TEST(JsonStringMap, ChecksMembersInNameOrder) {
  // Where both members are bad, "a" is checked first and the boolean is reported, although "b" was
  // written first. Where "a" is good, the read goes on to "b" and reports the integer.
  expect_cases(read_json_string_map,
               {
                   {R"({})", ""},
                   {R"({"b":"2","a":"1"})", ""},
                   {R"(null)", "invalid type: null, expected a map"},
                   {R"(["a"])", "invalid type: sequence, expected a map"},
                   {R"({"b":1,"a":true})", "invalid type: boolean `true`, expected a string"},
                   {R"({"b":1,"a":"1"})", "invalid type: integer `1`, expected a string"},
               });
  const auto map = read_json_string_map(boost::json::parse(R"({"b":"2","a":"1"})"));
  EXPECT_EQ(*map, (StringMap{{"a", "1"}, {"b", "2"}}));
  // The nested form behind parameter mappings applies the same order at both levels.
  const auto nested = read_optional_nested_string_map(
      boost::json::parse(R"({"z":{"k":"v"},"m":{"y":2,"x":false}})"));
  // "m" comes before "z", and inside it "x" comes before "y", so false is reported and the 2 is
  // not reached.
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "invalid type: boolean `false`, expected a string");
}

}  // namespace
}  // namespace halvex::neural_graph
