/*
 * Checks the two orders a deployment graph can give its nodes, and the evaluation of node
 * conditions. The topological order covers every node whose dependencies can be met, while the
 * pipeline order follows one chain from a single source or else takes the nodes as written.
 * Conditions are either a comparison or a single value, with references resolved from the caller's
 * variables first and the process environment second. The order tests build small graphs from ids
 * and dependencies and compare lists of ids.
 */
#include "graph/graph_documents/deployment_graph.hpp"

#include "support/env_scope.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace halvex::graph_documents {
namespace {

// A graph of nodes given as (id, depends_on), in document order.
DeploymentGraph ordered_graph(std::vector<std::pair<std::string, std::vector<std::string>>> nodes) {
  DeploymentGraph graph;
  for (auto& [id, depends_on] : nodes) {
    DeploymentGraphNode node;
    node.id = std::move(id);
    node.depends_on = std::move(depends_on);
    graph.nodes.push_back(std::move(node));
  }
  return graph;
}

std::vector<std::string> ids_in_topological_order(const DeploymentGraph& graph) {
  std::vector<std::string> ids;
  for (const DeploymentGraphNode* node : graph.topological_order()) {
    // The order must point at the graph's own nodes and not at copies, so each pointer has to lie
    // within the node array. It is therefore valid only while the graph lives and its node list is
    // unchanged.
    EXPECT_GE(node, graph.nodes.data());
    EXPECT_LT(node, graph.nodes.data() + graph.nodes.size());
    ids.push_back(node->id);
  }
  return ids;
}

std::vector<std::string> stage_ids(const PipelineRunner& runner) {
  std::vector<std::string> ids;
  for (const auto& id : runner.order) ids.push_back(*id);
  return ids;
}

using Ids = std::vector<std::string>;

TEST(TopologicalOrder, DependenciesComeFirstAndFreedNodesAreTakenLastFirst) {
  struct Case {
    const char* name;
    DeploymentGraph graph;
    Ids expected;
  };
  // Freed nodes are taken from the end, as from a stack. In the diamond, a frees b and c; c is
  // taken first but d still waits for b, so the result is a, c, b, d. Nodes in or behind a cycle,
  // or with an unknown dependency, are left out without an error; a result shorter than the node
  // list is the sign of it.
  const std::vector<Case> cases = {
      {"two freed at once", ordered_graph({{"a", {}}, {"b", {"a"}}, {"c", {"a"}}}),
       Ids{"a", "c", "b"}},
      // c is freed last by a and taken first; its descendant e comes before b.
      {"descendants before the other freed node",
       ordered_graph({{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"e", {"c"}}}),
       Ids{"a", "c", "e", "b"}},
      {"dependency written later", ordered_graph({{"b", {"a"}}, {"a", {}}}), Ids{"a", "b"}},
      {"diamond", ordered_graph({{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b", "c"}}}),
       Ids{"a", "c", "b", "d"}},
      {"mutual dependency", ordered_graph({{"a", {"b"}}, {"b", {"a"}}}), Ids{}},
      {"behind a cycle", ordered_graph({{"r", {}}, {"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}}),
       Ids{"r"}},
      {"empty graph", ordered_graph({}), Ids{}},
      {"unknown dependency", ordered_graph({{"a", {}}, {"b", {"ghost"}}}), Ids{"a"}},
      // A dependency listed twice counts once, so its node still comes free.
      {"dependency listed twice", ordered_graph({{"a", {}}, {"b", {"a", "a"}}, {"c", {"a"}}}),
       Ids{"a", "c", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_in_topological_order(c.graph), c.expected) << c.name;
  }
}

TEST(TopologicalOrder, EveryNodeAfterItsDependenciesInALongChain) {
  // Written backwards, so each node's dependency stands after it in the document.
  constexpr int kLength = 2000;
  std::vector<std::pair<std::string, std::vector<std::string>>> nodes;
  // The index is signed because the loop ends by going below 0.
  for (int i = kLength - 1; i >= 0; --i) {
    nodes.push_back(
        {"n" + std::to_string(i), i == 0 ? std::vector<std::string>{}
                                         : std::vector<std::string>{"n" + std::to_string(i - 1)}});
  }
  const auto ids = ids_in_topological_order(ordered_graph(std::move(nodes)));
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kLength));
  // Only one node is free at any time in a chain, so the order is fully determined and can be
  // compared id by id.
  for (int i = 0; i < kLength; ++i) EXPECT_EQ(ids[i], "n" + std::to_string(i));
}

TEST(PipelineOrder, ChainFromTheSingleSourceOrEveryNode) {
  struct Case {
    const char* name;
    DeploymentGraph graph;
    Ids expected;
  };
  // A stage follows another when that one is its only dependency. With two sources or none there
  // is no chain to follow, and every node is taken in document order, even the two that depend on
  // each other.
  const std::vector<Case> cases = {
      {"chain", ordered_graph({{"s", {}}, {"a", {"s"}}, {"b", {"a"}}}), Ids{"s", "a", "b"}},
      {"chain written backwards", ordered_graph({{"b", {"a"}}, {"a", {"s"}}, {"s", {}}}),
       Ids{"s", "a", "b"}},
      // The last node that follows s alone is its successor; a and b are left out.
      {"two followers", ordered_graph({{"s", {}}, {"a", {"s"}}, {"b", {"a"}}, {"c", {"s"}}}),
       Ids{"s", "c"}},
      {"two dependencies are no stage", ordered_graph({{"s", {}}, {"a", {"s"}}, {"j", {"a", "s"}}}),
       Ids{"s", "a"}},
      {"two sources", ordered_graph({{"x", {}}, {"y", {}}, {"z", {"x"}}}), Ids{"x", "y", "z"}},
      {"no source", ordered_graph({{"a", {"b"}}, {"b", {"a"}}}), Ids{"a", "b"}},
      {"empty graph", ordered_graph({}), Ids{}},
      // A repeated id leads the chain back to s; it ends instead of going round.
      {"chain back to a stage", ordered_graph({{"s", {}}, {"a", {"s"}}, {"s", {"a"}}}),
       Ids{"s", "a"}},
      {"chain back to itself", ordered_graph({{"s", {}}, {"s", {"s"}}}), Ids{"s"}},
  };
  for (const auto& c : cases) {
    const PipelineRunner runner = c.graph.pipeline_order(nullptr);
    EXPECT_EQ(stage_ids(runner), c.expected) << c.name;
    // The runner carries the whole graph even when its order is shorter: with two followers the
    // order has 2 stages and the graph 4 nodes.
    EXPECT_EQ(runner.graph.nodes, c.graph.nodes) << c.name;
    EXPECT_EQ(runner.channel_capacity, 64u) << c.name;
    EXPECT_EQ(runner.events, nullptr) << c.name;
  }
}

TEST(NodeCondition, EvaluatesComparisonsAndSingleValues) {
  // The last two names are odd on purpose. The spaces show that a name is looked up untrimmed, and
  // "A}${B" shows that a text from "${" to a final "}" is one reference, not two.
  const std::unordered_map<std::string, std::string> variables = {{"MODE", "production"},
                                                                  {"ZERO", "0"},
                                                                  {"EMPTY", ""},
                                                                  {" MODE ", "padded"},
                                                                  {"A}${B", "joined"}};
  struct Case {
    const char* condition;
    bool expected;
  };
  // A text that does not both start with "${" and end with "}" is taken literally, so "${MODE}-1"
  // is simply a non-empty value and true. Both sides are trimmed before they are compared. A
  // single value is false when it is empty, "0" or "false" in exactly this spelling, which leaves
  // "FALSE", "00" and "no" true.
  const std::vector<Case> cases = {
      {"${MODE} == production", true},
      {"  ${MODE}==production  ", true},
      {"${MODE} != production", false},
      {"${MODE} != staging", true},
      // Only the left side is resolved.
      {"production == ${MODE}", false},
      {"${MODE} == ${MODE}", false},
      // Split at the first "==": "a != b" against "a".
      {"a != b == a", false},
      {"a == a != b", false},
      {"x == x", true},
      {" == ", true},
      {"${ MODE } == padded", true},
      {"x${MODE} == x${MODE}", true},
      {"${MODE}-1", true},
      {"${A}${B} == joined", true},
      {"", false},
      {"   0  ", false},
      {"false", false},
      {"${ZERO}", false},
      {"${EMPTY}", false},
      {"${}", false},
      {"FALSE", true},
      {"False", true},
      {"1", true},
      {"yes", true},
      {"no", true},
      {"00", true},
      {"${MODE}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NodeCondition::evaluate(c.condition, variables), c.expected)
        << "'" << c.condition << "'";
  }
}

TEST(NodeCondition, ReferencesFallBackToTheEnvironment) {
  // Names of this process alone, so that parallel tests cannot see or set them.
  const std::string suffix = std::to_string(::getpid());
  const std::string mode = "HALVEX_CONDITION_MODE_" + suffix;
  const std::string unset = "HALVEX_CONDITION_UNSET_" + suffix;
  const std::string binary = "HALVEX_CONDITION_BINARY_" + suffix;
  test_env::EnvScope env;
  env.set(mode, "production");
  env.unset(unset);
  env.set(binary, "\xff\xfe");

  const std::unordered_map<std::string, std::string> none;
  EXPECT_TRUE(NodeCondition::evaluate("${" + mode + "} == production", none));
  EXPECT_TRUE(NodeCondition::evaluate("${" + mode + "}", none));
  EXPECT_FALSE(NodeCondition::evaluate("${" + unset + "}", none));
  // An unset name is no error: it leaves the left side empty, and that equals the empty right
  // side.
  EXPECT_TRUE(NodeCondition::evaluate("${" + unset + "} == ", none));
  // A value that is not valid UTF-8 resolves to nothing.
  EXPECT_FALSE(NodeCondition::evaluate("${" + binary + "}", none));
  // The right side holds the very bytes of the variable, so the two differ only because the left
  // side resolved to nothing.
  EXPECT_TRUE(NodeCondition::evaluate("${" + binary + "} != \xff\xfe", none));

  // The caller's variables come before the environment.
  const std::unordered_map<std::string, std::string> staging = {{mode, "staging"}};
  EXPECT_FALSE(NodeCondition::evaluate("${" + mode + "} == production", staging));

  // The environment is read at each evaluation.
  env.set(mode, "false");
  // The same condition was true above while the variable held "production", so a value kept from
  // that evaluation would fail here.
  EXPECT_FALSE(NodeCondition::evaluate("${" + mode + "}", none));
}

}  // namespace
}  // namespace halvex::graph_documents
