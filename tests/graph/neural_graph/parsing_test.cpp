/*
 * Sends whole TOML documents through the neural graph parser and the file loader and checks the
 * resulting graph or the chain of errors. Nodes come in two shapes: entries of a root nodes array
 * are read as node records, while entries under the graph table are definitions whose simpler keys
 * are converted into an operation, a selector and constraints. The root array wins when both are
 * present. Successful parses go through parse_ok, refusals sit in a parameterised table, and the
 * loader tests write to a temporary directory. Two tests also capture log output, so the wording
 * and level of those lines matter.
 */
#include "graph/neural_graph/parsing.hpp"

#include "graph/graph_documents/integrity.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::neural_graph {
namespace {

// A refused document marks the test as failed but does not stop it, and the caller gets an empty
// graph. Tests that look at nodes therefore assert the count first or use at(), which throws when
// there is no such node.
Graph parse_ok(std::string_view text) {
  auto graph = parse_neural_graph_toml(text);
  EXPECT_TRUE(graph) << (graph ? "" : graph.error().full());
  return graph ? *graph : Graph{};
}

TEST(NeuralGraphParsing, ExecutorShapeReadsEveryNodeRecord) {
  // In TOML a header such as [nodes.operation] belongs to the latest [[nodes]] entry, so
  // everything up to the second [[nodes]] describes "a". The plain keys of that node have to stand
  // before its first sub-table, or they would become part of the sub-table.
  const Graph graph = parse_ok(R"(
[graph]
id = "demo"
version = "1.2.0"
description = "two nodes"
coordination = "Continuous"
env = { gate_b = "tcp://10.0.0.2:9000", skipped = 5 }
[graph.metadata]
genetics_tier = "nuclear"
composition_model = "vellix"

[execution]
mode = "Deterministic"
max_parallelism = 0
timeout_total_ms = -5
checkpoint_enabled = true

[[nodes]]
id = "a"
output = "out_a"
capabilities = ["crypto"]
depends_on = []
fallback = "skip"
gate = "auto"
cost_estimate_ms = 12
params = { when = 1979-05-27T07:32:00Z, ratio = 0.5 }
outputs = [{ name = "key", type = "bytes" }]
[nodes.vantle]
by_name = "ferrox"
[nodes.operation]
name = "start"
target = "ferrox"
environment = { LEVEL = "info" }
[nodes.operation.params]
nested = { list = [1, "two", true] }
[nodes.constraints]
timeout_ms = 1500
retry = { max_attempts = 3, backoff_ms = 200 }
[nodes.compute_requirements]
min_cpu_cores = 4
max_load = 1
[nodes.capabilities_provided]
"crypto.encrypt" = "crypto.chacha20_poly1305_encrypt"
[nodes.parameter_mappings."crypto.ecdh_derive"]
private_key = "our_secret"

[[nodes]]
id = "b"
depends_on = ["a"]
)");
  EXPECT_EQ(graph.id, "demo");
  EXPECT_EQ(graph.version, "1.2.0");
  EXPECT_EQ(graph.description, "two nodes");
  EXPECT_TRUE(graph.is_continuous());
  // The integer under `skipped` is dropped without an error, whereas the JSON reader refuses a
  // graph whose env holds a number.
  EXPECT_EQ(graph.env, (StringMap{{"gate_b", "tcp://10.0.0.2:9000"}}));
  EXPECT_EQ(graph.genetics_tier, GeneticsTier::nuclear);
  EXPECT_EQ(graph.composition_model, CompositionModel::vellix);
  // The capitalised mode makes deterministic false, although a missing mode leaves it true. A
  // max_parallelism of 0 is kept, but the negative timeout falls back to 60000. Only
  // checkpoint_enabled is switched on by the document; the other two flags keep their default of
  // true.
  EXPECT_EQ(graph.config, (GraphConfig{false, true, 0, 60000, true, true}));

  ASSERT_EQ(graph.nodes.size(), 2u);
  const GraphNode& a = graph.nodes[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.output, "out_a");
  EXPECT_EQ(a.vantle, (VantleSelector{std::nullopt, "ferrox"}));
  ASSERT_TRUE(a.operation);
  EXPECT_EQ(a.operation->name, "start");
  EXPECT_EQ(a.operation->target, "ferrox");
  // Comparing the serialized text also shows that the mixed TOML array keeps the type of each
  // element.
  EXPECT_EQ(boost::json::serialize(a.operation->params), R"({"nested":{"list":[1,"two",true]}})");
  EXPECT_EQ(a.operation->environment, (StringMap{{"LEVEL", "info"}}));
  EXPECT_EQ(a.constraints, (Constraints{1500, RetryConfig{3, 200}}));
  ASSERT_TRUE(a.compute_requirements);
  EXPECT_EQ(a.compute_requirements->min_cpu_cores, 4u);
  // The document writes the integer 1, which is accepted for this floating point member.
  EXPECT_EQ(a.compute_requirements->max_load, 1.0);
  // The quoted TOML key is one key with a dot in it and must not be split into nested tables. The
  // key of parameter_mappings below is quoted for the same reason.
  EXPECT_EQ(a.capabilities_provided,
            (StringMap{{"crypto.encrypt", "crypto.chacha20_poly1305_encrypt"}}));
  EXPECT_EQ(
      a.parameter_mappings,
      (std::map<std::string, StringMap>{{"crypto.ecdh_derive", {{"private_key", "our_secret"}}}}));
  EXPECT_EQ(a.fallback, "skip");
  EXPECT_EQ(a.gate, "auto");
  EXPECT_EQ(a.cost_estimate_ms, 12u);
  // Date-times keep their kind in the marker object; floats stay numbers.
  EXPECT_EQ(boost::json::serialize(a.params),
            R"({"ratio":5E-1,"when":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}})");
  EXPECT_EQ(a.outputs, (std::vector<NodeOutput>{{"key", "bytes"}}));

  const GraphNode& b = graph.nodes[1];
  EXPECT_EQ(b.depends_on, std::vector<std::string>{"a"});
  // Nothing from the first node may carry over: records the second node does not mention stay
  // absent.
  EXPECT_FALSE(b.operation);
  EXPECT_FALSE(b.vantle);
  EXPECT_TRUE(b.params.empty());
}

// An output entry is a table or an array of name and type; elements after the type are skipped.
TEST(NeuralGraphParsing, OutputsTakeTheTableAndTheArrayForm) {
  const Graph graph = parse_ok(
      "[graph]\n[[nodes]]\nid = \"a\"\n"
      "outputs = [[\"key\", \"bytes\", \"more\"], { name = \"n\", type = \"t\", other = 1 }]\n");
  ASSERT_EQ(graph.nodes.size(), 1u);
  EXPECT_EQ(graph.nodes[0].outputs, (std::vector<NodeOutput>{{"key", "bytes"}, {"n", "t"}}));
}

TEST(NeuralGraphParsing, BareDocumentTakesEveryDefault) {
  const Graph graph = parse_ok("[graph]\n[[nodes]]\nid = \"only\"\n");
  // A missing id is not an error here. The parser fills in "unknown", and the file loader later
  // treats that very text as no id.
  EXPECT_EQ(graph.id, "unknown");
  EXPECT_EQ(graph.version, "0.0.0");
  EXPECT_EQ(graph.description, "");
  EXPECT_FALSE(graph.coordination);
  EXPECT_TRUE(graph.env.empty());
  EXPECT_FALSE(graph.genetics_tier);
  EXPECT_FALSE(graph.composition_model);
  EXPECT_EQ(graph.config, GraphConfig{});
  // Repeats the defaults as plain values, so a changed default in GraphConfig fails here even
  // though the comparison above would still hold.
  EXPECT_EQ(graph.config, (GraphConfig{true, true, 3, 60000, false, true}));
  ASSERT_EQ(graph.nodes.size(), 1u);
  EXPECT_EQ(graph.nodes[0].id, "only");
}

TEST(NeuralGraphParsing, ExecutorShapeWinsOverGraphNodes) {
  // The two lists are not merged; the entry under the graph table leaves no trace in the result.
  const Graph graph = parse_ok(R"(
[graph]
nodes = [{ id = "ignored" }]
[[nodes]]
id = "root"
)");
  ASSERT_EQ(graph.nodes.size(), 1u);
  EXPECT_EQ(graph.nodes[0].id, "root");
  // A root `nodes` that is not an array leaves the graph's own list in charge.
  const Graph fallback = parse_ok("nodes = 3\n[graph]\nnodes = [{ id = \"g\" }]\n");
  ASSERT_EQ(fallback.nodes.size(), 1u);
  EXPECT_EQ(fallback.nodes[0].id, "g");
  // An empty root array counts as a node list, so this parses to a graph without nodes, while a
  // document with no list at all is refused.
  EXPECT_TRUE(parse_ok("nodes = []\n[graph]\n").nodes.empty());
}

TEST(NeuralGraphParsing, GraphDefinitionNodesAreConverted) {
  // Each definition takes another route: alpha has no id and is known by its name, beta gives its
  // capability through by_capability, and gamma's capability is not text.
  const Graph graph = parse_ok(R"(
[graph]
id = "defs"
environment = { A = "1" }

[[graph.nodes]]
name = "alpha"
capability = "crypto"
depends_on = ["a", 3, "b"]
capabilities = ["crypto", "tls"]

[[graph.nodes]]
id = "beta"
by_capability = "security"
budget_ms = 2.9
cost_estimate_ms = 1.0
config = { vantle = "x", retries = 2 }
params = { level = 3 }
security_model = "zrqn"

[[graph.nodes]]
id = "gamma"
capability = 7
binary = "bin"
budget_ms = -1
cost_estimate_ms = 5
)");
  // The variables may also stand under `environment` when the document has no `env`.
  EXPECT_EQ(graph.env, (StringMap{{"A", "1"}}));
  ASSERT_EQ(graph.nodes.size(), 3u);

  const GraphNode& alpha = graph.nodes[0];
  EXPECT_EQ(alpha.id, "alpha");
  ASSERT_TRUE(alpha.operation);
  // A capability becomes a "capability_call" operation with the capability as a parameter. That is
  // the parameter to_deployment_node looks at first, so the capability survives the later
  // conversion.
  EXPECT_EQ(alpha.operation->name, "capability_call");
  EXPECT_EQ(boost::json::serialize(alpha.operation->params), R"({"capability":"crypto"})");
  // The 3 is dropped without an error and the remaining names keep their order.
  EXPECT_EQ(alpha.depends_on, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(alpha.capabilities, (std::vector<std::string>{"crypto", "tls"}));
  // Config records only some of the definition's keys, so the two lists do not appear in it. The
  // comparison is by text and also fixes the order in which the keys are added.
  EXPECT_EQ(boost::json::serialize(alpha.config), R"({"name":"alpha","capability":"crypto"})");
  EXPECT_FALSE(alpha.vantle);
  EXPECT_FALSE(alpha.constraints);

  const GraphNode& beta = graph.nodes[1];
  // The first half comes from by_capability and the second from the vantle key inside config.
  // Alpha's plain `capability` gives no selector at all.
  EXPECT_EQ(beta.vantle, (VantleSelector{"security", "x"}));
  // The definition's own params are added to the operation after the capability.
  EXPECT_EQ(boost::json::serialize(beta.operation->params),
            R"({"capability":"security","level":3})");
  // The budget becomes the timeout with its fraction cut off, so 2.9 gives 2.
  EXPECT_EQ(beta.constraints, (Constraints{2, std::nullopt}));
  // An estimate written as 1.0 is left out without an error; gamma's integer 5 is kept.
  EXPECT_FALSE(beta.cost_estimate_ms);
  // Of the definition's config table only `vantle` is kept, and `retries` is gone. The params are
  // stored whole under their own key in addition to their place in the operation.
  EXPECT_EQ(boost::json::serialize(beta.config),
            R"({"vantle":"x","capability":"security","params":{"level":3},)"
            R"("security_model":"zrqn"})");

  const GraphNode& gamma = graph.nodes[2];
  // A capability that is not text counts as absent, so there is neither an operation nor a listed
  // capability.
  EXPECT_FALSE(gamma.operation);
  EXPECT_TRUE(gamma.capabilities.empty());
  // With no other source for the name, `binary` supplies it, both in the selector and in config
  // below.
  EXPECT_EQ(gamma.vantle, (VantleSelector{std::nullopt, "bin"}));
  // A negative budget becomes a timeout of 0; the constraints are not dropped.
  EXPECT_EQ(gamma.constraints, (Constraints{0, std::nullopt}));
  EXPECT_EQ(gamma.cost_estimate_ms, 5u);
  EXPECT_EQ(boost::json::serialize(gamma.config), R"({"vantle":"bin"})");
}

// A date-time inside a node's open maps: an executor-shape node marks it as a date-time, a
// graph-definition node carries the plain text. The text is the same either way.
TEST(NeuralGraphParsing, DatetimesInNodeMapsKeepTheirText) {
  struct Case {
    const char* toml;
    const char* text;
  };
  // The text is normalised: a space between date and time becomes T, a zero offset becomes Z, and
  // trailing zeros of the fraction go, so .999000 turns into .999 and .500 into .5. Other offsets
  // stay as written, and a lone date or time gains no missing half.
  const Case cases[] = {
      {"1979-05-27 07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00+00:00", "1979-05-27T07:32:00Z"},
      {"1979-05-27T00:32:00.999000-07:00", "1979-05-27T00:32:00.999-07:00"},
      {"1979-05-27T07:32:00+05:30", "1979-05-27T07:32:00+05:30"},
      {"1979-05-27T07:32:00.000001", "1979-05-27T07:32:00.000001"},
      {"1979-05-27", "1979-05-27"},
      {"07:32:00.500", "07:32:00.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    const boost::json::value marker = {{"$__toml_private_datetime", c.text}};
    // Doubled braces are fmt's escape for literal ones. The same date-time is placed in params, in
    // a list deep inside config and in the operation's params, so the marker has to appear at any
    // of these depths.
    const Graph executor = parse_ok(fmt::format(R"(
[graph]
[[nodes]]
id = "n"
params = {{ at = {0} }}
config = {{ deep = {{ list = [1, {0}] }} }}
operation = {{ name = "op", params = {{ at = {0} }} }}
)",
                                                c.toml));
    const GraphNode& node = executor.nodes.at(0);
    EXPECT_EQ(node.params.at("at"), marker);
    EXPECT_EQ(node.config.at("deep").at("list").at(1), marker);
    EXPECT_EQ(node.operation->params.at("at"), marker);

    const Graph definition = parse_ok(fmt::format(R"(
[graph]
[[graph.nodes]]
id = "n"
capability = "clock"
params = {{ at = {0}, list = [{0}] }}
)",
                                                  c.toml));
    const GraphNode& converted = definition.nodes.at(0);
    // The definition's params end up in two places, the operation and config, and both must hold
    // the plain text without the marker object.
    EXPECT_EQ(converted.operation->params.at("at"), c.text);
    EXPECT_EQ(converted.config.at("params").at("list").at(0), c.text);
  }
}

// One refused document. The chain lists the expected messages from the outermost inwards. The name
// becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct BadDocument {
  const char* name;
  const char* text;
  std::vector<std::string> chain;
};

class NeuralGraphParsingErrors : public ::testing::TestWithParam<BadDocument> {};

TEST_P(NeuralGraphParsingErrors, ReportsWhatFailed) {
  auto graph = parse_neural_graph_toml(GetParam().text);
  ASSERT_FALSE(graph);
  const base::ErrorChain error = graph.error();
  const auto& chain = error.chain();
  const auto& expected = GetParam().chain;
  // Only the leading messages are compared, so a row may leave out deeper ones, such as the detail
  // behind a syntax error. The length check also keeps the loop below within the actual chain.
  ASSERT_GE(chain.size(), expected.size()) << error.full();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(chain[i], expected[i]);
}

// Node numbers in the messages count from 0, so the second node is reported as node 1. Found keys
// are listed in sorted order: "graph" stands before "other" although the document has them the
// other way round. Faults inside a node's members name the path, as in `constraints.retry`, but a
// missing id has none. In the row with the integer id, the valid name does not help: an id that is
// present but not text blocks the fallback to the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeuralGraphParsingErrors,
    ::testing::Values(
        BadDocument{"syntax", "[graph\n", {"Failed to parse TOML syntax"}},
        BadDocument{"no_graph", "[[nodes]]\nid = \"a\"\n", {"Missing [graph] section in TOML"}},
        BadDocument{
            "graph_not_table", "graph = 1\nnodes = []\n", {"Missing [graph] section in TOML"}},
        BadDocument{"no_nodes",
                    "other = 1\n[graph]\n",
                    {"Missing [[nodes]] or [[graph.nodes]] array. Found keys: "
                     "Some([\"graph\", \"other\"])"}},
        BadDocument{"node_without_id",
                    "[graph]\n[[nodes]]\noutput = \"x\"\n",
                    {"Failed to parse node 0 structure", "missing field `id`"}},
        BadDocument{"node_bad_retry",
                    "[graph]\n[[nodes]]\nid = \"a\"\n[[nodes]]\nid = \"b\"\n"
                    "constraints = { retry = { max_attempts = 1 } }\n",
                    {"Failed to parse node 1 structure",
                     "missing field `backoff_ms` for key `constraints.retry`"}},
        BadDocument{"output_array_too_short",
                    "[graph]\n[[nodes]]\nid = \"a\"\noutputs = [[\"key\"]]\n",
                    {"Failed to parse node 0 structure",
                     "invalid length 1, expected struct NodeOutput with 2 elements for key "
                     "`outputs`"}},
        BadDocument{"output_array_type_not_text",
                    "[graph]\n[[nodes]]\nid = \"a\"\noutputs = [[\"key\", 2]]\n",
                    {"Failed to parse node 0 structure",
                     "invalid type: integer `2`, expected a string for key `outputs`"}},
        BadDocument{"output_not_a_record",
                    "[graph]\n[[nodes]]\nid = \"a\"\noutputs = [1]\n",
                    {"Failed to parse node 0 structure",
                     "invalid type: integer `1`, expected struct NodeOutput for key `outputs`"}},
        BadDocument{"definition_not_table",
                    "[graph]\nnodes = [1]\n",
                    {"Failed to convert deployment node 0", "Node must be a TOML table"}},
        BadDocument{"definition_integer_id",
                    "[graph]\n[[graph.nodes]]\nid = 4\nname = \"n\"\n",
                    {"Failed to convert deployment node 0", "Node missing 'id' (or 'name')"}},
        BadDocument{"tier_integer",
                    "[graph.metadata]\ngenetics_tier = 1\n[[nodes]]\nid = \"a\"\n",
                    {"graph.metadata.genetics_tier must be a string"}},
        BadDocument{"tier_capitalised",
                    "[graph.metadata]\ngenetics_tier = \"Tag\"\n[[nodes]]\nid = \"a\"\n",
                    {"Invalid graph.metadata.genetics_tier", "Tag"}},
        BadDocument{"composition_unknown",
                    "[graph.metadata]\ncomposition_model = \"x\"\n[[nodes]]\nid = \"a\"\n",
                    {"Unknown composition_model 'x': expected 'nucleated' or 'vellix'"}},
        // A bad node is reported before bad metadata.
        BadDocument{"node_before_metadata",
                    "[graph.metadata]\ngenetics_tier = 1\n[[nodes]]\nname = \"a\"\n",
                    {"Failed to parse node 0 structure"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NeuralGraphParsing, LenientExecutionAndMetadataValues) {
  // Execution values of the wrong type or range count as absent and leave the defaults. The same
  // holds for a composition_model that is not text, although an integer genetics_tier is refused
  // in the table above.
  const Graph graph = parse_ok(R"(
[graph]
env = "not a table"
environment = { A = "1" }
[graph.metadata]
composition_model = 3
[execution]
mode = 1
max_parallelism = -1
timeout_total_ms = 2.5
parallel_phases = "no"
[[nodes]]
id = "a"
)");
  // An `env` of the wrong type still hides `environment`: the variable A is not picked up.
  EXPECT_TRUE(graph.env.empty());
  EXPECT_FALSE(graph.composition_model);
  EXPECT_EQ(graph.config, GraphConfig{});
}

TEST(NeuralGraphFile, MissingIdIsTakenFromTheFileName) {
  test_env::TempDir dir;
  const auto path = dir.path() / "My Graph.v2.toml";
  // The document spells out "unknown", which is handled like a missing id and replaced.
  test_env::write_file(path, "[graph]\nid = \"unknown\"\n[[nodes]]\nid = \"a\"\n");
  // The capture has to exist before the load, because the lines checked below are logged during
  // it.
  test_logs::LogCapture logs("neural_graph::parsing");
  auto graph = load_neural_graph_file(path);
  ASSERT_TRUE(graph) << graph.error().full();
  // Only the last extension is removed. The rest is put in lower case and the space becomes a
  // hyphen, while the inner dot stays.
  EXPECT_EQ(graph->id, "my-graph.v2");
  EXPECT_TRUE(logs.has(spdlog::level::debug,
                       "Derived neural graph ID from filename derived_id=my-graph.v2"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "✅ Parsed 1 nodes successfully"));

  const auto named = dir.path() / "named.toml";
  test_env::write_file(named, "[graph]\nid = \"kept\"\n[[nodes]]\nid = \"a\"\n");
  // An id written in the document wins over the file name.
  EXPECT_EQ(load_neural_graph_file(named)->id, "kept");
}

TEST(NeuralGraphFile, UnreadableAndBadFilesNameThePath) {
  test_env::TempDir dir;
  const auto missing = dir.path() / "absent.toml";
  auto unread = load_neural_graph_file(missing);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "Failed to read file: " + missing.string());
  // The cause is kept beside the message, so a caller can recognise a missing file without
  // comparing text.
  EXPECT_EQ(unread.error().io_error(), boost::system::errc::no_such_file_or_directory);

  const auto bad = dir.path() / "bad.toml";
  test_env::write_file(bad, "[graph]\n");
  auto parsed = load_neural_graph_file(bad);
  ASSERT_FALSE(parsed);
  // The loader adds exactly one message, the one with the path, above the parser's own, which
  // stays unchanged as the inner entry.
  ASSERT_EQ(parsed.error().chain().size(), 2u);
  EXPECT_EQ(parsed.error().chain()[0], "Failed to parse TOML from: " + bad.string());
  EXPECT_EQ(parsed.error().chain()[1],
            "Missing [[nodes]] or [[graph.nodes]] array. Found keys: Some([\"graph\"])");
}

TEST(NeuralGraphContentHash, ReaderLogsTheDocumentHash) {
  // A CR LF document with an indented signing line and no final line end: the reader must use
  // the same hash as every other reader of graph documents.
  const std::string text =
      "[graph]\r\nid = \"x\"\r\n\tsignature = \"abc\"\r\n[[nodes]]\r\nid = \"a\"";
  test_logs::LogCapture logs("neural_graph::parsing");
  ASSERT_TRUE(parse_neural_graph_toml(text));
  // The expected hash is taken from the same document without its signature line, with plain line
  // feeds and with a final line end. It can match the logged one only if none of these differences
  // affects the hash, so signing a graph or changing its line ends leaves its content hash as it
  // was.
  EXPECT_TRUE(logs.has(spdlog::level::debug,
                       "Graph integrity: content hash computed graph_id=x content_hash=" +
                           graph_documents::compute_graph_content_hash(
                               "[graph]\nid = \"x\"\n[[nodes]]\nid = \"a\"\n")));
}

}  // namespace
}  // namespace halvex::neural_graph
