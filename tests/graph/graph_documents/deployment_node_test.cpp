/*
 * Checks how one element of `graph.nodes` becomes a DeploymentGraphNode, from the defaults of a
 * minimal node to the exact text, key path and position of a refusal. The node tests hand a TOML
 * text to read_first_node, which parses it, picks element 0, deserializes it and wraps a failure
 * in its outer path. They then compare either the whole record or the described error. The
 * NodeConfig tests go through the same helper to see which settings land in named fields and which
 * in `extra`. The id rule is also called directly, without a document, to show what it reports
 * before a reader adds path and position.
 */
#include "graph/graph_documents/deployment_node.hpp"

#include "base/toml_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace halvex::graph_documents {
namespace {

// The first element of `graph.nodes` in a small document, read as the document reader reads
// each node, with the path the document reader would put in front of a failure.
Decoding<DeploymentGraphNode> read_first_node(std::string_view doc) {
  // ASSERT macros need a function returning void, so this helper records a failure with EXPECT and
  // then returns early by itself. The DecodeError it returns is blank; the recorded failure
  // carries the real reason.
  auto parsed = base::parse_toml(doc, "node");
  EXPECT_TRUE(parsed) << parsed.error().description;
  if (!parsed) return DecodeError{};
  // The two outer nodes are looked up only for the failure path below, where in_field wants the
  // node that belongs to each key it adds.
  const toml::node* graph = parsed->get("graph");
  const toml::node* nodes = (*parsed)["graph"]["nodes"].node();
  const toml::node* node = (*parsed)["graph"]["nodes"][0].node();
  EXPECT_NE(node, nullptr) << doc;
  // This check also covers *nodes and *graph further down: element 0 can only be found when the
  // array and the table around it exist.
  if (node == nullptr) return DecodeError{};
  auto read = DeploymentGraphNode::deserialize_toml(*node);
  if (!read) {
    auto located = in_field("0", *node, std::move(read.error()));
    located = in_field("nodes", *nodes, std::move(located));
    return in_field("graph", *graph, std::move(located));
  }
  return read;
}

TEST(DeploymentGraphNode, OnlyIdAndNameTakeEveryDefault) {
  const auto read = read_first_node("[[graph.nodes]]\nid = \"fetch\"\nname = \"Fetch data\"\n");
  ASSERT_TRUE(read) << read.error().describe();
  DeploymentGraphNode expected;
  expected.id = "fetch";
  expected.name = "Fetch data";
  // Equality with a default-built record shows that the reader adds nothing of its own, but both
  // sides would move together if a default in the struct changed. The checks below therefore pin
  // the values themselves.
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read->type, NodeType::capability);
  EXPECT_TRUE(read->required);
  EXPECT_EQ(read->order, 0);
  EXPECT_FALSE(read->capability || read->condition || read->feedback_to || read->budget_ms ||
               read->fallback || read->cost_estimate_ms || read->gate);
  EXPECT_TRUE(read->depends_on.empty());
  EXPECT_TRUE(read->operation_dependencies.empty());
  EXPECT_TRUE(read->params.empty());
  EXPECT_EQ(read->config, NodeConfig{});
}

// The values differ from the defaults wherever that is possible to see, so a key that was dropped
// would break the final comparison. The exception is the empty operation_dependencies, which
// equals its default; AcceptedForms covers that key with two entries.
TEST(DeploymentGraphNode, EveryKeyIsRead) {
  const auto read = read_first_node(R"([[graph.nodes]]
id = "Web-API_2"
name = " Keeps  Spaces "
type = "condition"
capability = "compute.run"
required = false
order = -5
depends_on = ["a", "B"]
condition = "a.ok == true"
feedback_to = "a"
budget_ms = 12.5
fallback = "b"
cost_estimate_ms = 9223372036854775807
operation_dependencies = []
gate = "g1"
[graph.nodes.params]
limit = 3
[graph.nodes.config]
timeout_secs = 0
)");
  ASSERT_TRUE(read) << read.error().describe();
  DeploymentGraphNode expected;
  expected.id = "Web-API_2";
  // Spaces that would get an id refused are kept here exactly as written, including the outer ones
  // and the doubled one in the middle.
  expected.name = " Keeps  Spaces ";
  expected.type = NodeType::condition;
  expected.capability = "compute.run";
  expected.required = false;
  expected.order = -5;
  expected.depends_on = {"a", "B"};
  expected.condition = "a.ok == true";
  expected.feedback_to = "a";
  expected.budget_ms = 12.5;
  expected.fallback = "b";
  // The field is read as u64, but a TOML integer is parsed as a signed 64-bit number, so 2^63 - 1
  // is the largest value a document can give it.
  expected.cost_estimate_ms = std::numeric_limits<std::int64_t>::max();
  expected.gate = "g1";
  // The explicit std::int64_t selects the integer form of ParamValue, which is what the reader
  // must produce for `limit = 3`.
  expected.params.emplace("limit", ParamValue{std::int64_t{3}});
  expected.config.timeout_secs = 0;
  EXPECT_EQ(*read, expected);
}

TEST(DeploymentGraphNode, AcceptedForms) {
  struct Case {
    // One or more TOML lines, placed after a fixed id and name. Repeating either of those keys
    // here would make the document a duplicate-key syntax error.
    std::string_view fields;
    // A plain function pointer is enough because the lambdas below capture nothing. One with a
    // capture would not convert and the table would not compile.
    void (*check)(const DeploymentGraphNode&);
  };
  // The order entries sit on the two ends of i32. The lower one is written -2147483647 - 1 because
  // 2147483648 alone does not fit an int. For budget_ms an integer is accepted and widened, so 250
  // reads as 250.0, and inf, nan and negative numbers pass too. The nan entry has to use
  // std::isnan, since nan compares unequal even to itself. The repeated "x" shows that duplicate
  // dependencies are not merged.
  const Case cases[] = {
      {"required = true", [](const auto& n) { EXPECT_TRUE(n.required); }},
      {"order = 2147483647", [](const auto& n) { EXPECT_EQ(n.order, 2147483647); }},
      {"order = -2147483648", [](const auto& n) { EXPECT_EQ(n.order, -2147483647 - 1); }},
      {"budget_ms = 250", [](const auto& n) { EXPECT_EQ(n.budget_ms, 250.0); }},
      {"budget_ms = -1.5", [](const auto& n) { EXPECT_EQ(n.budget_ms, -1.5); }},
      {"budget_ms = inf", [](const auto& n) { EXPECT_TRUE(std::isinf(*n.budget_ms)); }},
      {"budget_ms = nan", [](const auto& n) { EXPECT_TRUE(std::isnan(*n.budget_ms)); }},
      {"cost_estimate_ms = 0", [](const auto& n) { EXPECT_EQ(n.cost_estimate_ms, 0u); }},
      {"depends_on = []", [](const auto& n) { EXPECT_TRUE(n.depends_on.empty()); }},
      {"operation_dependencies = [\"x\", \"x\"]",
       [](const auto& n) { EXPECT_EQ(n.operation_dependencies.size(), 2u); }},
      {"type = \"wait\"", [](const auto& n) { EXPECT_EQ(n.type, NodeType::wait); }},
      {"type = \"parallel\"", [](const auto& n) { EXPECT_EQ(n.type, NodeType::parallel); }},
      // Unknown and wrongly cased keys are skipped with whatever they hold.
      {"ID = \"other\"\nName = 1\nDepends_On = [1]\nretries = 3\nextra = { a = { b = 1 } }",
       [](const auto& n) {
         // Each skipped key would show itself if case were ignored: `ID` would replace "n" with
         // "other", while `Name = 1` and `Depends_On = [1]` would fail as integers where strings
         // are expected.
         EXPECT_EQ(n.id, "n");
         EXPECT_EQ(n.name, "N");
         EXPECT_TRUE(n.depends_on.empty());
       }},
      {"params = 1979-05-27T07:32:00Z",
       [](const auto& n) {
         // A date-time where a map is expected is not refused. It reads as a table with one entry,
         // the marker key holding the date-time's text.
         ParamTable expected;
         expected.emplace(std::string(kDatetimeMarker), ParamValue{"1979-05-27T07:32:00Z"});
         EXPECT_EQ(n.params, expected);
       }},
      {"params = { a = \"x\", b = [1, 2], c = { d = true } }",
       [](const auto& n) { EXPECT_EQ(n.params.size(), 3u); }},
  };
  for (const auto& c : cases) {
    // The fields go last because a key belongs to the table header most recently opened, here the
    // one node of the document.
    const std::string doc = "[[graph.nodes]]\nid = \"n\"\nname = \"N\"\n" + std::string(c.fields);
    const auto read = read_first_node(doc);
    ASSERT_TRUE(read) << doc << ": " << read.error().describe();
    // The check functions see only the node, so without this trace a failure inside one of them
    // would not tell which document it came from.
    SCOPED_TRACE(doc);
    c.check(*read);
  }
}

// Compares the complete described error, so message wording, key path and position are all fixed
// by this table. Lines and columns count from 1 and point at the offending value, not at its key:
// in `depends_on = ["a", 2]` the bracket is column 14, "a" starts at 15 and the 2 stands at column
// 20. A missing field has no value to point at, so the position is that of the node itself.
TEST(DeploymentGraphNode, Refusals) {
  struct Case {
    // A whole document rather than a fragment, since the expected line number counts from its
    // first line.
    std::string_view doc;
    std::string_view described;
  };
  // A value of the wrong kind gives "invalid type", while an integer outside the field's range
  // gives "invalid value": for order, 1.5 is the first and 2147483648 the second. A float is
  // refused for an integer field even when it is whole, and 1.0 is shown as `1`. When id and name
  // are both absent, id is the one reported. The date in the last entry passes as a map, just as
  // it does for params, so it fails for its missing id and not for its kind.
  const Case cases[] = {
      // Identity.
      {"[[graph.nodes]]\nid = \"\"\nname = \"N\"\n",
       "Node ID cannot be empty for key `graph.nodes.0.id` at line 2 column 6"},
      {"[[graph.nodes]]\nid = \"web.api\"\nname = \"N\"\n",
       "Node ID must be alphanumeric with hyphens/underscores: web.api for key "
       "`graph.nodes.0.id` at line 2 column 6"},
      {"[[graph.nodes]]\nname = \"N\"\nid = \"web api\"\n",
       "Node ID must be alphanumeric with hyphens/underscores: web api for key "
       "`graph.nodes.0.id` at line 3 column 6"},
      {"[[graph.nodes]]\nid = \"käse\"\nname = \"N\"\n",
       "Node ID must be alphanumeric with hyphens/underscores: käse for key "
       "`graph.nodes.0.id` at line 2 column 6"},
      {"[[graph.nodes]]\nid = 7\nname = \"N\"\n",
       "invalid type: integer `7`, expected a string for key `graph.nodes.0.id` at line 2 "
       "column 6"},
      {"[[graph.nodes]]\ntype = \"wait\"\n",
       "missing field `id` for key `graph.nodes.0` at line 1 column 1"},
      {"[[graph.nodes]]\nID = \"n\"\nname = \"N\"\n",
       "missing field `id` for key `graph.nodes.0` at line 1 column 1"},
      {"[[graph.nodes]]\nid = \"n\"\nName = \"N\"\n",
       "missing field `name` for key `graph.nodes.0` at line 1 column 1"},
      // Field kinds and ranges.
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\ntype = \"Capability\"\n",
       "unknown variant `Capability`, expected one of `capability`, `condition`, `parallel`, "
       "`wait` for key `graph.nodes.0.type` at line 4 column 8"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\nrequired = \"false\"\n",
       "invalid type: string \"false\", expected a boolean for key `graph.nodes.0.required` at "
       "line 4 column 12"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\norder = 2147483648\n",
       "invalid value: integer `2147483648`, expected i32 for key `graph.nodes.0.order` at line "
       "4 column 9"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\norder = 1.5\n",
       "invalid type: floating point `1.5`, expected i32 for key `graph.nodes.0.order` at line 4 "
       "column 9"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\nbudget_ms = \"250\"\n",
       "invalid type: string \"250\", expected f64 for key `graph.nodes.0.budget_ms` at line 4 "
       "column 13"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\ncost_estimate_ms = -1\n",
       "invalid value: integer `-1`, expected u64 for key `graph.nodes.0.cost_estimate_ms` at "
       "line 4 column 20"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\ncost_estimate_ms = 1.0\n",
       "invalid type: floating point `1`, expected u64 for key `graph.nodes.0.cost_estimate_ms` "
       "at line 4 column 20"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\ndepends_on = \"a\"\n",
       "invalid type: string \"a\", expected a sequence for key `graph.nodes.0.depends_on` at "
       "line 4 column 14"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\ndepends_on = [\"a\", 2]\n",
       "invalid type: integer `2`, expected a string for key `graph.nodes.0.depends_on.1` at "
       "line 4 column 20"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\noperation_dependencies = \"a\"\n",
       "invalid type: string \"a\", expected a sequence for key "
       "`graph.nodes.0.operation_dependencies` at line 4 column 26"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\ngate = true\n",
       "invalid type: boolean `true`, expected a string for key `graph.nodes.0.gate` at line 4 "
       "column 8"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\nparams = [1]\n",
       "invalid type: sequence, expected a map for key `graph.nodes.0.params` at line 4 column "
       "10"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\nconfig = \"x\"\n",
       "invalid type: string \"x\", expected struct NodeConfig for key `graph.nodes.0.config` at "
       "line 4 column 10"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\nconfig = []\n",
       "invalid type: sequence, expected struct NodeConfig for key `graph.nodes.0.config` at "
       "line 4 column 10"},
      // The settings table.
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\n[graph.nodes.config]\nretry_count = "
       "4294967296\n",
       "invalid value: integer `4294967296`, expected u32 for key "
       "`graph.nodes.0.config.retry_count` at line 5 column 15"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\n[graph.nodes.config]\nretry_count = -1\n",
       "invalid value: integer `-1`, expected u32 for key `graph.nodes.0.config.retry_count` at "
       "line 5 column 15"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\n[graph.nodes.config]\ntimeout_secs = -1\n",
       "invalid value: integer `-1`, expected u64 for key `graph.nodes.0.config.timeout_secs` at "
       "line 5 column 16"},
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\n[graph.nodes.config]\nvantle = 1\n",
       "invalid type: integer `1`, expected a string for key `graph.nodes.0.config.vantle` at "
       "line 5 column 10"},
      // A further key fails the table when its value is no TOML value, such as a date-time
      // marker whose text is not a date-time.
      {"[[graph.nodes]]\nid = \"n\"\nname = \"N\"\n[graph.nodes.config]\nvantle = \"v\"\n"
       "when = { \"$__toml_private_datetime\" = \"soon\" }\n",
       "invalid date-time: soon for key `graph.nodes.0.config.when.$__toml_private_datetime` at "
       "line 6 column 39"},
      // Nodes of another kind than a table.
      {"[graph]\nnodes = [\"n\"]\n",
       "invalid type: string \"n\", expected struct DeploymentGraphNode for key `graph.nodes.0` "
       "at line 2 column 10"},
      {"[graph]\nnodes = [[\"n\", \"N\"]]\n",
       "invalid type: sequence, expected struct DeploymentGraphNode for key `graph.nodes.0` at "
       "line 2 column 10"},
      {"[graph]\nnodes = [1979-05-27]\n",
       "missing field `id` for key `graph.nodes.0` at line 2 column 10"},
  };
  for (const auto& c : cases) {
    const auto read = read_first_node(c.doc);
    // An ASSERT is needed here because error() below may be used only when the read has failed. It
    // also ends the loop at the first document that is wrongly accepted.
    ASSERT_FALSE(read) << c.doc;
    EXPECT_EQ(read.error().describe(), c.described) << c.doc;
  }
}

TEST(NodeConfig, NamedKeysAndExtra) {
  const auto read = read_first_node(R"([[graph.nodes]]
id = "n"
name = "N"
[graph.nodes.config]
vantle = "x"
path = "/tmp/a"
retries = 3
ratio = 0.5
on = true
when = 1979-05-27
list = [1, "two"]
nested = { deep = { deeper = [] } }
)");
  ASSERT_TRUE(read) << read.error().describe();
  const NodeConfig& config = read->config;
  EXPECT_EQ(config.vantle, "x");
  // `retries` is close to retry_count but not equal to it, so it must not fill the named field; it
  // turns up in `extra` below.
  EXPECT_FALSE(config.skip_if || config.retry_count || config.timeout_secs);
  // Eight keys are written and vantle goes to its own field, which leaves seven. A named key
  // copied into `extra` as well would make it eight.
  ASSERT_EQ(config.extra.size(), 7u);
  EXPECT_EQ(config.extra.at("path"), TomlValue{"/tmp/a"});
  EXPECT_EQ(config.extra.at("retries"), TomlValue{std::int64_t{3}});
  EXPECT_EQ(config.extra.at("ratio"), TomlValue{0.5});
  EXPECT_EQ(config.extra.at("on"), TomlValue{true});
  // Inside the settings a date-time keeps its own type instead of turning into a string, and a
  // bare date gains no time part in its text.
  const auto* when = std::get_if<TomlDatetime>(&config.extra.at("when").value);
  ASSERT_NE(when, nullptr);
  EXPECT_EQ(when->text(), "1979-05-27");
  EXPECT_EQ(config.extra.at("list"),
            (TomlValue{TomlValue::Array{TomlValue{std::int64_t{1}}, TomlValue{"two"}}}));
  // The expected value is built from the innermost table outwards, because each level is moved
  // into the next. The empty array at the bottom has to survive as an array, not vanish.
  TomlValue::Table deep;
  deep.emplace("deeper", TomlValue{TomlValue::Array{}});
  TomlValue::Table nested;
  nested.emplace("deep", TomlValue{std::move(deep)});
  EXPECT_EQ(config.extra.at("nested"), TomlValue{std::move(nested)});
}

TEST(NodeConfig, LimitsAndDatetimeForm) {
  // 4294967295 is 2^32 - 1, the largest u32; Refusals shows that one more is turned down. The
  // three keys are named ones, so nothing is left over for `extra`.
  const auto all = read_first_node(R"([[graph.nodes]]
id = "n"
name = "N"
config = { skip_if = "x > 1", retry_count = 4294967295, timeout_secs = 9223372036854775807 }
)");
  ASSERT_TRUE(all) << all.error().describe();
  EXPECT_EQ(all->config.skip_if, "x > 1");
  EXPECT_EQ(all->config.retry_count, 4294967295u);
  EXPECT_EQ(all->config.timeout_secs, 9223372036854775807u);
  EXPECT_TRUE(all->config.extra.empty());

  // A date-time in place of the settings table is read as a table whose only key is the marker.
  // That is no named key, so it falls into `extra`.
  const auto stamp = read_first_node(
      "[[graph.nodes]]\nid = \"n\"\nname = \"N\"\nconfig = 1979-05-27 07:32:00.500\n");
  ASSERT_TRUE(stamp) << stamp.error().describe();
  NodeConfig expected;
  // The text is in normal form, not as typed: the space between date and time becomes `T` and the
  // fraction .500 becomes .5. It is held as a plain string here, unlike the TomlDatetime that an
  // ordinary settings key gets.
  expected.extra.emplace(std::string(kDatetimeMarker), TomlValue{"1979-05-27T07:32:00.5"});
  EXPECT_EQ(stamp->config, expected);
}

TEST(NodeIdRule, AcceptsLettersOfEitherCaseDigitsHyphensAndUnderscores) {
  // No shape is demanded beyond the character set: a lone digit, a lone hyphen and underscores at
  // either end are accepted.
  for (std::string_view id : {"a", "Web-API_2", "0", "-", "_x_"}) {
    EXPECT_FALSE(node_id_format_error(id)) << id;
  }
  // Letters means ASCII letters, so "é" is refused like a slash or a control character.
  for (std::string_view id : {"a/b", "a:b", "tab\there", "é", "a\nb"}) {
    const auto refused = node_id_format_error(id);
    ASSERT_TRUE(refused) << id;
    EXPECT_EQ(refused->message,
              "Node ID must be alphanumeric with hyphens/underscores: " + std::string(id));
    // The rule knows only the text, so it leaves path and position unset. The reader supplies
    // them, as the Refusals entries for id show.
    EXPECT_TRUE(refused->key_path.empty());
    EXPECT_FALSE(refused->position);
  }
  // Asserted first because the next line dereferences the result of the same call.
  ASSERT_TRUE(node_id_format_error(""));
  EXPECT_EQ(node_id_format_error("")->message, "Node ID cannot be empty");
}

}  // namespace
}  // namespace halvex::graph_documents
