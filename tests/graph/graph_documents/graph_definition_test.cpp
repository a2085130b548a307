/*
 * Reads whole documents through parse_graph_definition_text and checks the GraphDefinition or the
 * DecodeError that results. Successful reads go through graph_of_document, which reports a failure
 * and hands back a plain record. The refusal tests call the reader directly, because they need the
 * message, key path and position one by one. They separate three stages: text that is not valid
 * TOML, a document with no `graph` key, and a bad value somewhere below it. The node list reader
 * is also tried by itself for its ordering.
 */
#include "graph/graph_documents/graph_definition.hpp"

#include "base/toml_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::graph_documents {
namespace {

// The record a document reads as, or a failure that shows the described error.
GraphDefinition graph_of_document(std::string_view doc) {
  // A failed read returns the default record, which could equal what a caller expects. The
  // EXPECT_TRUE below is what still makes such a test fail.
  auto read = parse_graph_definition_text(doc);
  EXPECT_TRUE(read) << doc << "\n" << (read ? std::string() : read.error().describe());
  return read ? *read : GraphDefinition{};
}

TEST(GraphDefinition, AGraphHeaderAloneTakesEveryDefault) {
  const auto graph = graph_of_document("[graph]\n");
  // A graph without an id is accepted and gets this placeholder, whereas a node without an id is
  // refused.
  EXPECT_EQ(graph.id, "_unset");
  EXPECT_EQ(default_graph_id(), "_unset");
  EXPECT_EQ(graph.name, "");
  EXPECT_EQ(graph.version, "");
  EXPECT_EQ(graph.description, "");
  EXPECT_EQ(graph.metadata, GraphMetadata{});
  EXPECT_EQ(graph.coordination, CoordinationMode::sequential);
  EXPECT_EQ(graph.tick, std::nullopt);
  EXPECT_TRUE(graph.env.empty());
  EXPECT_TRUE(graph.nodes.empty());
  EXPECT_TRUE(graph.outputs.empty());
  EXPECT_EQ(graph, GraphDefinition{});
}

TEST(GraphDefinition, EveryKeyIsReadIntoItsField) {
  // `owner` and `Id` are not known keys. "ignored" would be a valid graph id, so matching without
  // regard to case would show up as a wrong id, not as an error.
  const auto graph = graph_of_document(R"([graph]
id = "cache-tier"
name = "Cache tier"
version = "2.0-beta"
description = "Warms the cache"
coordination = "continuous"
owner = "ops"
Id = "ignored"

[graph.metadata]
author = "ops"

[graph.tick]
target_hz = 30

[graph.env]
LOG_LEVEL = "info"
"quoted key" = ""

[[graph.nodes]]
id = "start-cache"
name = "Start cache"

[[graph.nodes]]
id = "check-cache"
name = "Check cache"

[graph.outputs]
result = "check-cache"
)");
  EXPECT_EQ(graph.id, "cache-tier");
  EXPECT_EQ(graph.name, "Cache tier");
  EXPECT_EQ(graph.version, "2.0-beta");
  EXPECT_EQ(graph.description, "Warms the cache");
  EXPECT_EQ(graph.metadata.author, "ops");
  EXPECT_EQ(graph.coordination, CoordinationMode::continuous);
  ASSERT_TRUE(graph.tick.has_value());
  // The document gives the integer 30; the field holds it as a floating point number.
  EXPECT_EQ(graph.tick->target_hz, 30.0);
  // Only target_hz was written, so the other setting comes from TickConfig::kDefault. The reverse
  // does not work: a tick table without target_hz is refused.
  EXPECT_EQ(graph.tick->max_accumulator_ms, TickConfig::kDefault.max_accumulator_ms);
  // A quoted key may contain a space, and an empty value is kept as an entry instead of being
  // dropped.
  EXPECT_EQ(graph.env, (std::unordered_map<std::string, std::string>{{"LOG_LEVEL", "info"},
                                                                     {"quoted key", ""}}));
  ASSERT_EQ(graph.nodes.size(), 2u);
  EXPECT_EQ(graph.nodes[0].id, "start-cache");
  EXPECT_EQ(graph.nodes[1].id, "check-cache");
  EXPECT_EQ(graph.nodes[1].name, "Check cache");
  EXPECT_EQ(graph.outputs,
            (std::unordered_map<std::string, std::string>{{"result", "check-cache"}}));
}

TEST(GraphDefinition, InlineFormReadsAsTheSameRecordAsTableHeaders) {
  // [graph.nodes.params] belongs to the latest [[graph.nodes]] element, so `depth` ends up in node
  // "a", the same place where the inline form nests it.
  const auto with_headers = graph_of_document(R"([graph]
id = "web"
coordination = "parallel"
[graph.metadata]
genetics_tier = "tag"
[graph.tick]
target_hz = 10.0
[graph.env]
A = "1"
[[graph.nodes]]
id = "a"
name = "A"
[graph.nodes.params]
depth = 3
[graph.outputs]
out = "a"
)");
  const auto inline_form = graph_of_document(
      "graph = { id = \"web\", coordination = \"parallel\", metadata = { genetics_tier = "
      "\"tag\" }, tick = { target_hz = 10.0 }, env = { A = \"1\" }, nodes = [ { id = \"a\", "
      "name = \"A\", params = { depth = 3 } } ], outputs = { out = \"a\" } }\n");
  // If both documents failed to read, two default records would compare equal. This check shows
  // that there is real content to compare.
  EXPECT_EQ(with_headers.nodes.size(), 1u);
  EXPECT_EQ(with_headers, inline_form);
}

TEST(GraphDefinition, KeysOutsideTheGraphTableHaveNoEffect) {
  // The neural shape's root-level nodes beside a valid graph table: a graph with no nodes.
  const auto graph = graph_of_document(R"(id = "root-id"
nodes = [{ id = "n", name = "N" }]
[metadata]
author = "someone"
[graph]
name = "Inner"
)");
  // The id stays at its default, so "root-id" has not leaked in, and neither have the root-level
  // node and author.
  GraphDefinition expected;
  expected.name = "Inner";
  EXPECT_EQ(graph, expected);
}

TEST(GraphDefinition, UnknownAndMisspelledKeysAreSkipped) {
  // Keys match exactly: Id and NAME are not read, and their bad values are never checked.
  EXPECT_EQ(graph_of_document("[graph]\nId = \"Web Tier\"\nNAME = 3\nowner = { team = 1 }\n"),
            GraphDefinition{});
}

TEST(GraphDefinition, AcceptedValuesOfCheckedKeys) {
  // These are the valid neighbours of values refused in the next test. Quotes make the difference
  // for version and PORT: "1.0" and "8080" are strings, while the bare numbers fail.
  EXPECT_EQ(graph_of_document("[graph]\nid = \"front_end-2\"\n").id, "front_end-2");
  EXPECT_EQ(graph_of_document("[graph]\nversion = \"1.0\"\n").version, "1.0");
  EXPECT_EQ(graph_of_document("[graph]\nenv = { PORT = \"8080\" }\n").env.at("PORT"), "8080");
  EXPECT_TRUE(graph_of_document("[graph]\nnodes = []\n").nodes.empty());
  EXPECT_EQ(graph_of_document("[graph]\ncoordination = \"conditionaldag\"\n").coordination,
            CoordinationMode::conditional_dag);
}

// Each refusal as the document reader reports it: message, key path and position.
TEST(GraphDefinition, RefusalsNameMessagePathAndPosition) {
  struct Case {
    std::string_view doc;
    std::string_view message;
    // Runs from the outermost key inwards; a list index appears as text, so the second node is
    // "1".
    std::vector<std::string> path;
    std::uint32_t line;
    std::uint32_t column;
  };
  const Case cases[] = {
      {"[graph]\nid = \"\"\n", "Graph ID cannot be empty", {"graph", "id"}, 2, 6},
      {"[graph]\nid = \"Web-Tier\"\n",
       "Graph ID must be lowercase alphanumeric with hyphens/underscores: Web-Tier",
       {"graph", "id"},
       2,
       6},
      {"[graph]\nid = \" web\"\n",
       "Graph ID must be lowercase alphanumeric with hyphens/underscores:  web",
       {"graph", "id"},
       2,
       6},
      {"[graph]\nid = \"caf\xc3\xa9\"\n",
       "Graph ID must be lowercase alphanumeric with hyphens/underscores: caf\xc3\xa9",
       {"graph", "id"},
       2,
       6},
      {"[graph]\nid = \"web.tier\"\n",
       "Graph ID must be lowercase alphanumeric with hyphens/underscores: web.tier",
       {"graph", "id"},
       2,
       6},
      {"[graph]\nid = 7\n", "invalid type: integer `7`, expected a string", {"graph", "id"}, 2, 6},
      {"[graph]\nversion = 2\n",
       "invalid type: integer `2`, expected a string",
       {"graph", "version"},
       2,
       11},
      {"[graph]\nversion = 1.0\n",
       "invalid type: floating point `1`, expected a string",
       {"graph", "version"},
       2,
       11},
      {"[graph]\nname = true\n",
       "invalid type: boolean `true`, expected a string",
       {"graph", "name"},
       2,
       8},
      {"[graph]\ndescription = 1979-05-27\n",
       "invalid type: date-time, expected a string",
       {"graph", "description"},
       2,
       15},
      {"[graph]\nenv = { PORT = 8080 }\n",
       "invalid type: integer `8080`, expected a string",
       {"graph", "env", "PORT"},
       2,
       16},
      {"[graph]\noutputs = \"x\"\n",
       "invalid type: string \"x\", expected a map",
       {"graph", "outputs"},
       2,
       11},
      {"[graph]\ncoordination = \"Parallel\"\n",
       "unknown variant `Parallel`, expected one of `sequential`, `parallel`, `conditionaldag`, "
       "`pipeline`, `continuous`",
       {"graph", "coordination"},
       2,
       16},
      {"[graph]\ntick = {}\n", "missing field `target_hz`", {"graph", "tick"}, 2, 8},
      {"[graph]\n[graph.metadata]\ngenetics_tier = \"gold\"\n",
       "unknown variant `gold`, expected one of `none`, `tag`, `mito_beacon`, `nuclear`",
       {"graph", "metadata", "genetics_tier"},
       3,
       17},
      {"graph = \"web\"\n",
       "invalid type: string \"web\", expected struct GraphDefinition",
       {"graph"},
       1,
       9},
      {"graph = 1979-05-27T07:32:00Z\n",
       "invalid type: date-time, expected struct GraphDefinition",
       {"graph"},
       1,
       9},
      // Nodes written as one table rather than an array of tables.
      {"[graph.nodes]\nid = \"a\"\nname = \"A\"\n",
       "invalid type: map, expected a sequence",
       {"graph", "nodes"},
       1,
       1},
      {"[graph]\nnodes = \"a\"\n",
       "invalid type: string \"a\", expected a sequence",
       {"graph", "nodes"},
       2,
       9},
      // A bad node inside the list fails the read at its index.
      {"[[graph.nodes]]\nid = \"a\"\nname = \"A\"\n[[graph.nodes]]\nid = \"b c\"\nname = \"B\"\n",
       "Node ID must be alphanumeric with hyphens/underscores: b c",
       {"graph", "nodes", "1", "id"},
       5,
       6},
      {"[[graph.nodes]]\nid = \"a\"\nname = \"A\"\n[[graph.nodes]]\nid = \"b\"\n",
       "missing field `name`",
       {"graph", "nodes", "1"},
       4,
       1},
  };
  for (const auto& c : cases) {
    const auto read = parse_graph_definition_text(c.doc);
    // The fields below may be read only from a failed result, so a document that is accepted by
    // mistake ends the test here.
    ASSERT_FALSE(read) << c.doc;
    EXPECT_EQ(read.error().message, c.message) << c.doc;
    EXPECT_EQ(read.error().key_path, c.path) << c.doc;
    ASSERT_TRUE(read.error().position.has_value()) << c.doc;
    EXPECT_EQ(read.error().position->line, c.line) << c.doc;
    EXPECT_EQ(read.error().position->column, c.column) << c.doc;
  }
}

TEST(GraphDefinition, ADocumentWithoutAGraphKeyIsRefused) {
  // An empty or comment-only text is valid TOML, so these fail only for want of the key.
  // `[graphs]` and `[Graph]` show that the key must match exactly. The path is empty because the
  // failure lies at the root, above any field.
  for (const std::string_view doc : {"", "# only a comment\n", "id = \"web\"\n[nodes]\n",
                                     "[graphs]\nid = \"web\"\n", "[Graph]\n"}) {
    const auto read = parse_graph_definition_text(doc);
    ASSERT_FALSE(read) << doc;
    EXPECT_EQ(read.error().message, "missing field `graph`") << doc;
    EXPECT_TRUE(read.error().key_path.empty()) << doc;
  }
}

TEST(GraphDefinition, SyntaxErrorsCarryTheirLineAndColumn) {
  struct Case {
    std::string_view doc;
    std::uint32_t line;
  };
  // Malformed text, a key given twice and a table defined twice are all refused by the parser.
  const Case cases[] = {
      {"[graph]\nid = \n", 2},
      {"[graph]\nid = \"a\"\nid = \"b\"\n", 3},
      {"[graph]\nname = \"x\"\n[graph]\n", 3},
      {"[graph]\n[graph.env]\nA = \"1\"\n[graph.env]\nB = \"2\"\n", 4},
  };
  for (const auto& c : cases) {
    const auto read = parse_graph_definition_text(c.doc);
    ASSERT_FALSE(read) << c.doc;
    EXPECT_FALSE(read.error().message.empty()) << c.doc;
    EXPECT_TRUE(read.error().key_path.empty()) << c.doc;
    ASSERT_TRUE(read.error().position.has_value()) << c.doc;
    EXPECT_EQ(read.error().position->line, c.line) << c.doc;
    EXPECT_GT(read.error().position->column, 0u) << c.doc;
  }
}

TEST(GraphDefinition, TheNodeListReaderKeepsArrayOrder) {
  // The ids z, a, m are neither sorted nor the reverse of sorted order, so a reader that sorted
  // the nodes or reversed the list would be noticed.
  auto parsed = base::parse_toml(
      "nodes = [{ id = \"z\", name = \"Z\" }, { id = \"a\", name = \"A\" }, { id = \"m\", name = "
      "\"M\" }]\n",
      "nodes");
  ASSERT_TRUE(parsed) << parsed.error().description;
  // The reader takes the array node itself, so `nodes` can stand at the root here with no graph
  // table around it. The reference points into `parsed`, which has to outlive the call.
  const auto read = deployment_node_list_reader(*parsed->get("nodes"));
  ASSERT_TRUE(read) << read.error().describe();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].id, "z");
  EXPECT_EQ((*read)[1].id, "a");
  EXPECT_EQ((*read)[2].id, "m");
}

}  // namespace
}  // namespace halvex::graph_documents
