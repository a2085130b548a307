/*
 * Pins the in-memory graph model: how the coordination word is recognised, which map answers a
 * parameter lookup, the text forms of the enumerations, the readers of the small node records, and
 * the conversion of a node into a deployment graph node. Reader refusals are compared by their
 * full message, so rewording one breaks a test here. The record readers run through expect_cases,
 * which parses each text and checks the outcome, while the conversion tests build their nodes
 * directly with two small helpers. The tests share no state.
 */
#include "graph/neural_graph/graph.hpp"

#include "graph/neural_graph/json_read_cases.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_graph {
namespace {

using neural_graph_testing::expect_cases;

TEST(NeuralGraphModel, ContinuousIsTheWordInAnyAsciiCase) {
  // The whole text has to be the word: a space at either end or a longer word that contains it
  // gives false, and so does an absent coordination.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"continuous", true},    {"CoNtInUoUs", true}, {" continuous", false}, {"continuous ", false},
      {"continuously", false}, {"pipeline", false},  {std::nullopt, false},
  };
  for (const auto& [coordination, continuous] : cases) {
    Graph graph;
    graph.coordination = coordination;
    EXPECT_EQ(graph.is_continuous(), continuous) << coordination.value_or("<absent>");
  }
}

TEST(NeuralGraphModel, LookupPrefersOperationThenParamsThenConfig) {
  GraphNode node;
  // Each map is added while the ones below it stay filled, so the answers 3, 2 and "one" show
  // which map wins and not just which one has the key.
  node.config = {{"timeout_secs", 3}, {"vantle", "from-config"}};
  EXPECT_EQ(*node.lookup_param("timeout_secs"), 3);
  node.params = {{"timeout_secs", 2}};
  EXPECT_EQ(*node.lookup_param("timeout_secs"), 2);
  node.operation = Operation{"start", std::nullopt, {}, std::nullopt};
  EXPECT_EQ(*node.lookup_param("timeout_secs"), 2);  // an empty operation map is skipped
  node.operation->params = {{"timeout_secs", "one"}};
  EXPECT_EQ(*node.lookup_param("timeout_secs"), "one");

  // "vantle_name" falls back to "vantle", never the other way round.
  EXPECT_EQ(*node.lookup_param("vantle_name"), "from-config");
  // Config still holds "from-config" here, so the fallback name is searched through the maps in
  // the same order as the name that was asked for.
  node.params["vantle"] = "from-params";
  EXPECT_EQ(*node.lookup_param("vantle_name"), "from-params");
  // The new config has no "vantle" and the erase removes the one in params, so only "vantle_name"
  // is left. A lookup that finds nothing gives a null pointer, which callers must check before
  // they dereference it.
  node.config = {{"vantle_name", "named"}};
  node.params.erase("vantle");
  EXPECT_EQ(node.lookup_param("vantle"), nullptr);
  EXPECT_EQ(node.lookup_param("absent"), nullptr);
}

TEST(NeuralGraphModel, EnumerationTextForms) {
  // The mode's text runs together as "conditionaldag", while the tier keeps its underscore.
  // Reading is case-sensitive, so the capitalised forms are refused and a display name cannot be
  // read back as text.
  EXPECT_EQ(coordination_mode_from_text("conditionaldag"), CoordinationMode::conditional_dag);
  EXPECT_EQ(display_name(CoordinationMode::conditional_dag), "ConditionalDag");
  EXPECT_FALSE(coordination_mode_from_text("Sequential"));
  EXPECT_EQ(genetics_tier_from_text("mito_beacon"), GeneticsTier::mito_beacon);
  EXPECT_EQ(display_name(GeneticsTier::mito_beacon), "MitoBeacon");
  EXPECT_EQ(text_form(CompositionModel::vellix), "vellix");
  EXPECT_FALSE(composition_model_from_text("Vellix"));
}

TEST(NeuralGraphModel, DeclaredTierJsonForms) {
  // A tier is written either as its name or as an object with that name as the single key and null
  // as the value. No key and two keys give the same message. An empty error means the read must
  // give mito_beacon.
  const std::pair<const char*, std::string> cases[] = {
      {R"("mito_beacon")", ""},
      {R"({"mito_beacon":null})", ""},
      {R"({"mito_beacon":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"tag":null,"none":null})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"("Tag")",
       "unknown variant `Tag`, expected one of `none`, `tag`, `mito_beacon`, `nuclear`"},
  };
  for (const auto& [json, error] : cases) {
    // The result has two layers: the outer one says whether the read succeeded, the inner one
    // whether a tier was given at all.
    const auto tier = read_optional_genetics_tier(boost::json::parse(json));
    if (error.empty()) {
      ASSERT_TRUE(tier) << json;
      EXPECT_EQ(*tier, GeneticsTier::mito_beacon);
    } else {
      ASSERT_FALSE(tier) << json;
      EXPECT_EQ(tier.error().message, error);
    }
  }
  // A null reads successfully as "no model". The single dereference reaches the inner optional, so
  // this checks for an absent value and not for an error.
  EXPECT_FALSE(*read_optional_composition_model(boost::json::value(nullptr)));
}

// The JSON readers of the node records.
TEST(NodeRecords, OperationReader) {
  // Objects may carry unknown members and need only "name". In the array form the reported length
  // is the first position that could not be filled, not the number of elements: ["start"] has one
  // element but reports 3, because target and params may be left out and environment may not.
  expect_cases(
      read_operation,
      {
          {R"({"name":"start","extra":[1]})", ""},
          {R"(["start", null, {}, null])", ""},
          {R"({"target":"x"})", "missing field `name`"},
          {R"({"name":"a","params":null})", "invalid type: null, expected a map"},
          {R"({"name":"a","environment":{"A":1}})", "invalid type: integer `1`, expected a string"},
          {R"(["start"])", "invalid length 3, expected struct Operation with 4 elements"},
          {R"([])", "invalid length 0, expected struct Operation with 4 elements"},
          {R"(["a", null, {}, null, 5])", "invalid length 5, expected fewer elements in array"},
          {R"(true)", "invalid type: boolean `true`, expected struct Operation"},
      });
  const auto only_name = read_operation(boost::json::parse(R"({"name":"n"})"));
  ASSERT_TRUE(only_name && *only_name);
  EXPECT_EQ(**only_name, (Operation{"n", std::nullopt, {}, std::nullopt}));
  EXPECT_FALSE(*read_operation(boost::json::value(nullptr)));
}

TEST(NodeRecords, ConstraintsAndRequirementsReaders) {
  // Whole numbers written with a fraction are refused by type, negative ones by value. A null
  // retry is accepted, but a retry object needs both members. 4294967296 is 2^32, one more than a
  // u32 can hold, so max_attempts has a narrower range than timeout_ms.
  expect_cases(
      read_constraints,
      {
          {R"({"timeout_ms":5,"retry":null})", ""},
          {R"({"timeout_ms":1500.0})", "invalid type: floating point `1500.0`, expected u64"},
          {R"({"timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
          {R"({"retry":{"max_attempts":1}})", "missing field `backoff_ms`"},
          {R"({"retry":{"max_attempts":4294967296,"backoff_ms":1}})",
           "invalid value: integer `4294967296`, expected u32"},
      });
  const auto empty = read_compute_requirements(boost::json::parse("{}"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, ComputeRequirements{});
  // A floating point member takes an integer, while the integer members refuse a floating point
  // number.
  const auto integer_load = read_compute_requirements(boost::json::parse(R"({"max_load":1})"));
  EXPECT_EQ((*integer_load)->max_load, 1.0);
}

// The conversion into a deployment graph node.
GraphNode node_with(std::string id, std::optional<Operation> operation,
                    std::vector<std::string> capabilities) {
  // Everything not set here keeps its default, so the converted capability can depend only on
  // these arguments.
  GraphNode node;
  node.id = std::move(id);
  node.operation = std::move(operation);
  node.capabilities = std::move(capabilities);
  return node;
}

// Without the second argument the parameter map is empty, so the operation has no "capability"
// parameter.
Operation operation_named(std::string name, boost::json::object params = {}) {
  return Operation{std::move(name), std::nullopt, std::move(params), std::nullopt};
}

TEST(GraphNodeToDeploymentNode, CapabilityComesFromOperationThenCapabilities) {
  struct Case {
    const char* label;
    GraphNode node;
    std::optional<std::string> capability;
  };
  // A string "capability" parameter comes first, then the operation's name unless that is
  // "capability_call", then the first listed capability. Empty text counts as a value at each
  // step: the operation name "" wins over "first", and the list {"", "second"} gives "".
  const Case cases[] = {
      {"explicit capability parameter",
       node_with("n", operation_named("capability_call", {{"capability", "crypto.sign"}}),
                 {"first"}),
       "crypto.sign"},
      {"capability parameter wins over any operation name",
       node_with("n", operation_named("start", {{"capability", "x.y"}}), {}), "x.y"},
      {"non-string capability parameter falls through to the list",
       node_with("n", operation_named("capability_call", {{"capability", 5}}), {"first", "2nd"}),
       "first"},
      {"capability_call with nothing listed",
       node_with("n", operation_named("capability_call"), {}), std::nullopt},
      {"operation name", node_with("n", operation_named("start"), {"first"}), "start"},
      {"empty operation name", node_with("n", operation_named(""), {"first"}), ""},
      {"no operation", node_with("n", std::nullopt, {"", "second"}), ""},
      {"nothing at all", node_with("n", std::nullopt, {}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node.to_deployment_node(0).capability, c.capability) << c.label;
  }
}

TEST(GraphNodeToDeploymentNode, IdentityOrderAndCarriedFields) {
  // The space makes this id unusable for a deployment node, so the result is named after its
  // position, "node-3", and the original text survives as the name. Params, config and the
  // selector are filled to show that they are left behind.
  GraphNode node = node_with("bad id", std::nullopt, {"cap"});
  node.depends_on = {"a", "b"};
  node.operation_dependencies = {"c"};
  node.fallback = "fb";
  node.gate = "auto";
  node.cost_estimate_ms = 7;
  node.params = {{"p", 1}};
  node.config = {{"vantle", "v"}};
  node.vantle = VantleSelector{"cap", "v"};

  const auto converted = node.to_deployment_node(3);
  graph_documents::DeploymentGraphNode expected;
  expected.id = "node-3";
  expected.name = "bad id";
  expected.capability = "cap";
  expected.order = 3;
  expected.depends_on = {"a", "b"};
  expected.operation_dependencies = {"c"};
  expected.fallback = "fb";
  expected.gate = "auto";
  expected.cost_estimate_ms = 7;
  // Nothing else carries over: a required capability node with empty settings and parameters.
  EXPECT_EQ(converted, expected);
  EXPECT_EQ(converted.type, graph_documents::NodeType::capability);
  EXPECT_TRUE(converted.required);

  // Letters, digits, an underscore and a hyphen are accepted, so this id is kept. 2147483647 is
  // the largest signed 32-bit value and still fits the order.
  const auto valid = node_with("Node_1-x", std::nullopt, {}).to_deployment_node(2147483647);
  EXPECT_EQ(valid.id, "Node_1-x");
  EXPECT_EQ(valid.order, 2147483647);
  // One position further no longer fits, and the order becomes 0, but the generated id still shows
  // the full number. An empty id is replaced just like one with a space.
  const auto beyond = node_with("", std::nullopt, {}).to_deployment_node(2147483648U);
  EXPECT_EQ(beyond.id, "node-2147483648");
  EXPECT_EQ(beyond.name, "");
  EXPECT_EQ(beyond.order, 0);
}

}  // namespace
}  // namespace halvex::neural_graph
