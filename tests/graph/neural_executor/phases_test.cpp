/*
 * Checks how compute_execution_phases splits a graph into phases. graph_of turns a table row into
 * a Graph, and the result is compared with the row's expected phases or, where it has none, with
 * the error text. The order inside a phase counts as well, so a level whose nodes come out
 * shuffled fails its row.
 */
#include "graph/neural_executor/phases.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_executor {
namespace {

struct PhaseCase {
  std::string name;
  // A list of pairs instead of a map, because the node order is part of what is tested and the
  // duplicate-id row needs the same id twice.
  std::vector<std::pair<std::string, std::vector<std::string>>> nodes;  // id, depends_on
  // An empty ExecutionPhases is not the same as none: the empty graph succeeds with zero phases.
  std::optional<ExecutionPhases> phases;                                // none: the error
};

neural_graph::Graph graph_of(const PhaseCase& c) {
  neural_graph::Graph graph;
  for (const auto& [id, depends_on] : c.nodes) {
    neural_graph::GraphNode node;
    node.id = id;
    node.depends_on = depends_on;
    graph.nodes.push_back(std::move(node));
  }
  return graph;
}

TEST(ExecutionPhasesTest, PhasesFollowDependencyLevels) {
  // A node lands one phase after its latest dependency: in the diamond, b and c are in phase 2, so
  // d is in phase 3. One node that can never run fails the whole graph, even beside a runnable one
  // such as a in the cycle row.
  const std::vector<PhaseCase> cases = {
      {"empty graph", {}, ExecutionPhases{}},
      {"fan out keeps node-list order",
       {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}},
       ExecutionPhases{{"a"}, {"b", "c"}}},
      {"fan out listed backwards",
       {{"a", {}}, {"c", {"a"}}, {"b", {"a"}}},
       ExecutionPhases{{"a"}, {"c", "b"}}},
      {"diamond",
       {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b", "c"}}},
       ExecutionPhases{{"a"}, {"b", "c"}, {"d"}}},
      {"chain listed in reverse",
       {{"c", {"b"}}, {"b", {"a"}}, {"a", {}}},
       ExecutionPhases{{"a"}, {"b"}, {"c"}}},
      {"independent nodes keep node-list order",
       {{"z", {}}, {"m", {}}, {"a", {}}},
       ExecutionPhases{{"z", "m", "a"}}},
      // d waits for its later dependency; e is released by c, which precedes b in phase 2.
      {"phase after the latest dependency",
       {{"a", {}}, {"c", {"a"}}, {"b", {"a"}}, {"e", {"c"}}, {"d", {"a", "b"}}},
       ExecutionPhases{{"a"}, {"c", "b"}, {"e", "d"}}},
      {"dependency named twice", {{"a", {}}, {"b", {"a", "a"}}}, ExecutionPhases{{"a"}, {"b"}}},
      {"unknown dependency", {{"a", {}}, {"b", {"ghost"}}}, std::nullopt},
      {"self dependency", {{"a", {"a"}}}, std::nullopt},
      {"cycle beside a runnable node", {{"a", {}}, {"b", {"c"}}, {"c", {"b"}}}, std::nullopt},
      {"duplicate ids without dependencies", {{"a", {}}, {"a", {}}}, std::nullopt},
      {"dependent of a cycle", {{"b", {"c"}}, {"c", {"b"}}, {"d", {"b"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto graph = graph_of(c);
    const auto result = compute_execution_phases(graph);
    if (c.phases) {
      // Has to stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(*result, *c.phases) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      // The whole chain is the one message: the error names no nodes.
      EXPECT_EQ(result.error().full(), "Graph contains cycles or unreachable nodes") << c.name;
    }
  }
}

}  // namespace
}  // namespace halvex::neural_executor
