/*
 * Checks the helpers that graph methods share: reading an id from the parameters, parsing a graph
 * document in either of its two forms, validating the domains of a vellix composition, and
 * choosing the metrics path. Most tests are tables that run each row through the helper and
 * compare the value or the error message. The parsing tests need care, since the form of the text
 * decides which rules apply to its id and coordination.
 */
#include "handlers/graph/graph_helpers.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::graph_handlers {
namespace {

namespace bj = boost::json;
using graph_documents::CoordinationMode;

TEST(RequireId, ReadsOnlyAStringMember) {
  using Reader = base::Result<std::string> (*)(const bj::value&);
  // Both readers share one signature, so the same cases run against each and only the key in the
  // message differs.
  const std::vector<std::pair<Reader, std::string>> readers = {{&require_session_id, "session_id"},
                                                               {&require_graph_id, "graph_id"}};
  for (const auto& [read, key] : readers) {
    const std::string missing = "error: Missing " + key;
    // Null parameters get a message of their own, while another non-object counts as a missing
    // key. A member of the wrong type is also reported as missing, but an empty string is returned
    // as a valid result.
    const std::vector<std::pair<bj::value, std::string>> cases = {
        {nullptr, "error: Missing parameters"},
        {bj::array{"s"}, missing},
        {bj::object{{"id", "s"}}, missing},
        {bj::object{{key, 42}}, missing},
        {bj::object{{key, nullptr}}, missing},
        {bj::object{{key, "s-2"}}, "s-2"},
        {bj::object{{key, ""}}, ""},
    };
    for (const auto& [params, expected] : cases) {
      const auto id = read(params);
      // Success and failure are folded into one string, and the "error: " prefix keeps a message
      // from passing for an id.
      EXPECT_EQ(id ? *id : "error: " + id.error().message(), expected) << params;
    }
  }
}

TEST(ParseDeploymentGraph, ReadsEitherDocumentForm) {
  struct Case {
    std::string text;
    std::string id;
    CoordinationMode coordination;
    std::size_t nodes;
  };
  // In the first row one inner node stands against two outer ones, so a count of 1 shows which
  // list was read. In the neural rows "conditionaldag" lacks the underscore and falls back to
  // sequential, as does a missing coordination.
  const std::vector<Case> cases = {
      // The deployment form stands as written, an outer node list notwithstanding.
      {"[graph]\nid = \"dep\"\ncoordination = \"pipeline\"\n[[graph.nodes]]\nid = \"a\"\n"
       "name = \"A\"\ncapability = \"x.y\"\n[[nodes]]\nid = \"b\"\n[[nodes]]\nid = \"c\"\n",
       "dep", CoordinationMode::pipeline, 1},
      // Neural graphs: the id only when valid, coordination matched whole, any case.
      {"[graph]\nid = \"ok_id-2\"\ncoordination = \"Pipeline\"\n[[nodes]]\nid = \"a\"\n"
       "[[nodes]]\nid = \"b\"\n",
       "ok_id-2", CoordinationMode::pipeline, 2},
      {"[graph]\nid = \"Upper\"\ncoordination = \"CONDITIONAL_DAG\"\n[[nodes]]\nid = \"a\"\n",
       "_unset", CoordinationMode::conditional_dag, 1},
      {"[graph]\nid = \"a.b\"\ncoordination = \"conditionaldag\"\n[[nodes]]\nid = \"a\"\n",
       "_unset", CoordinationMode::sequential, 1},
      {"[graph]\nid = \"\"\n[[nodes]]\nid = \"a\"\n", "_unset", CoordinationMode::sequential, 1},
  };
  for (const Case& c : cases) {
    // The name passed here does not stand in for an unusable id: those rows expect "_unset", not
    // "g".
    const auto graph = parse_deployment_graph(c.text, "g");
    ASSERT_TRUE(graph) << c.text << graph.error().full();
    EXPECT_EQ(graph->id, c.id) << c.text;
    EXPECT_EQ(graph->coordination, c.coordination) << c.text;
    EXPECT_EQ(graph->nodes.size(), c.nodes) << c.text;
  }

  // Text that neither reader accepts is reported under the name the caller passed, since no id
  // could be read from it.
  const auto refused = parse_deployment_graph("not [toml", "g");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to parse graph 'g' as either DeploymentGraph or neural Graph");
}

TEST(ParseDeploymentGraph, ConvertsANeuralGraphsFields) {
  // "Parallel" is no deployment coordination word, so only the neural reader takes this.
  const auto graph = parse_deployment_graph(
      "[graph]\nid = \"n\"\nversion = \"3\"\ndescription = \"about\"\n"
      "coordination = \"Parallel\"\n"
      "[graph.env]\nK = \"v\"\n[[nodes]]\nid = \"first\"\ndepends_on = []\n"
      "[[nodes]]\nid = \"second\"\ndepends_on = [\"first\"]\n",
      "n");
  ASSERT_TRUE(graph) << graph.error().full();
  EXPECT_EQ(graph->id, "n");
  EXPECT_EQ(graph->coordination, CoordinationMode::parallel);
  // The document has no name, so its description fills both fields.
  EXPECT_EQ(graph->name, "about");
  EXPECT_EQ(graph->description, "about");
  EXPECT_EQ(graph->version, "3");
  EXPECT_EQ(graph->env.at("K"), "v");
  // The neural text sets neither outputs nor a tick, and the conversion leaves both empty.
  EXPECT_TRUE(graph->outputs.empty());
  EXPECT_FALSE(graph->tick);
  ASSERT_EQ(graph->nodes.size(), 2u);
  EXPECT_EQ(graph->nodes[1].id, "second");
}

neural_graph::GraphNode vellix_node(std::string id, std::vector<std::string> capabilities,
                                    std::optional<std::string> selector = std::nullopt) {
  neural_graph::GraphNode out;
  out.id = std::move(id);
  out.capabilities = std::move(capabilities);
  // The selector stays unset unless one is given, so a node can be built with capabilities alone.
  if (selector) out.vantle = neural_graph::VantleSelector{selector, std::nullopt};
  return out;
}

TEST(ValidateVellixComposition, EachNodeNeedsOnePermittedDomain) {
  const std::string head = "Vellix composition validation failed:";
  // A capability counts by the part before its first dot, so "Crypto.sign" gives "Crypto", which
  // fails because case matters. A selector counts whole, so "crypto.sign" fails there though it
  // passes as a capability. Node c lists its selector "y" first, then its capabilities in order,
  // with the quote escaped. A node without domains passes, and one message gathers all failing
  // nodes.
  const std::vector<std::pair<std::vector<neural_graph::GraphNode>, std::string>> cases = {
      {{}, "passed"},
      {{vellix_node("a", {"crypto.sign"})}, "passed"},
      {{vellix_node("a", {"storage.put", "relay.send"})}, "passed"},
      {{vellix_node("a", {})}, "passed"},
      {{vellix_node("a", {}, "crypto.sign")},
       head + "\n  - node 'a' has domains [\"crypto.sign\"] — not permitted on vellix boundary"},
      {{vellix_node("a", {"Crypto.sign"}), vellix_node("b", {"relay.send"}),
        vellix_node("c", {"st\"o", "x"}, "y")},
       head + "\n  - node 'a' has domains [\"Crypto\"] — not permitted on vellix boundary" +
           "\n  - node 'c' has domains [\"y\", \"st\\\"o\", \"x\"] — not permitted on vellix "
           "boundary"},
  };
  for (const auto& [nodes, expected] : cases) {
    const auto checked = validate_vellix_composition(nodes);
    EXPECT_EQ(checked ? "passed" : checked.error().message(), expected);
  }
}

TEST(MetricsDbPath, AnExplicitPathIsKeptAsGiven) {
  // A relative path stays relative and is not joined to the current directory.
  EXPECT_EQ(metrics_db_path(std::filesystem::path("rel/m.db")), "rel/m.db");
}

}  // namespace
}  // namespace halvex::graph_handlers
