// The documents the nucleus commands read: a cell graph (what `nucleus attach` takes from it) and
// what a spore manifest asks to deploy; and the records the client commands print.

#include "base/toml_text.hpp"
#include "cli/modes/nucleus/cell_graph.hpp"
#include "cli/modes/nucleus/remote.hpp"
#include "cli/modes/nucleus/types.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

namespace halvex::cli {
namespace {

namespace fs = std::filesystem;

// ADD_FAILURE marks the test as failed without returning, which a function with a return value
// needs, as the fatal assertions work only in void functions. The empty table lets the caller go
// on to its own checks.
toml::table toml_of(const std::string& text) {
  auto table = base::parse_toml(text, "test");
  if (!table) ADD_FAILURE() << table.error().description;
  return table ? std::move(*table) : toml::table{};
}

// In a row whose id is nullptr the description and the gate are not looked at.
struct CellGraphCase {
  const char* what;
  const char* document;
  const char* id;  // nullptr: the document is refused for its missing id
  const char* description;
  const char* gate;
};

TEST(CellGraphInfo, TakesIdDescriptionAndGateOrTheirDefaults) {
  // Only a string id inside [graph] is required; a missing, numeric or upper-case one is refused.
  // Description and gate fall back to "(no description)" and "local" when absent or of the wrong
  // type, but an empty description is a value and is kept. The dotted key graph.id builds the same
  // table as a [graph] header.
  const CellGraphCase cases[] = {
      {"all three given",
       "[graph]\nid = \"hollimar\"\ndescription = \"a garden\"\n[graph.metadata]\ngate = \"g2\"\n",
       "hollimar", "a garden", "g2"},
      {"only the id", "[graph]\nid = \"c\"\n", "c", "(no description)", "local"},
      {"dotted key at the top level", "graph.id = \"d\"\n", "d", "(no description)", "local"},
      {"mistyped description and gate",
       "[graph]\nid = \"c\"\ndescription = 7\n[graph.metadata]\ngate = 3\n", "c",
       "(no description)", "local"},
      {"empty description kept", "[graph]\nid = \"c\"\ndescription = \"\"\n", "c", "", "local"},
      {"metadata that is no table", "[graph]\nid = \"c\"\nmetadata = \"g9\"\n", "c",
       "(no description)", "local"},
      {"empty metadata", "[graph]\nid = \"c\"\n[graph.metadata]\n", "c", "(no description)",
       "local"},
      {"nodes are ignored", "[graph]\nid = \"c\"\n[[graph.nodes]]\nid = \"n\"\n", "c",
       "(no description)", "local"},
      {"numeric id", "[graph]\nid = 42\n", nullptr, "", ""},
      {"id only at the top level", "id = \"c\"\n[graph]\nname = \"n\"\n", nullptr, "", ""},
      {"empty graph table", "[graph]\n", nullptr, "", ""},
      {"graph is no table", "graph = \"c\"\n", nullptr, "", ""},
      {"upper-case ID", "[graph]\nID = \"c\"\n", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = parse_cell_graph_info(toml_of(c.document));
    if (c.id == nullptr) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), "Cell graph missing [graph].id field");
      // There is no info to compare after a refusal.
      continue;
    }
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_EQ(info->id, c.id);
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->gate, c.gate);
  }
}

TEST(CellGraphRead, UnreadableAndInvalidFilesAreToldApart) {
  test_support::TempDir dir;
  const fs::path not_utf8 = dir.path() / "latin1.toml";
  // A lone 0xE9 byte breaks UTF-8, so this counts as a file that cannot be read, not as bad TOML.
  std::ofstream(not_utf8) << "[graph]\nid = \"caf\xE9\"\n";
  const fs::path not_toml = dir.path() / "broken.toml";
  // Plain readable text whose table header is never closed, so reading succeeds and parsing fails.
  std::ofstream(not_toml) << "[graph\nid = \"c\"\n";
  const fs::path missing = dir.path() / "missing.toml";

  auto latin1 = read_cell_graph(not_utf8);
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(), "Cannot read cell graph: " + not_utf8.string());

  auto absent = read_cell_graph(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "Cannot read cell graph: " + missing.string());
  // full() adds the causes to the outermost message, so the two are equal only when no cause was
  // kept.
  EXPECT_NE(absent.error().full(), absent.error().message()) << "the cause is kept beneath";

  auto broken = read_cell_graph(not_toml);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Invalid TOML: " + not_toml.string());

  const fs::path good = dir.path() / "good.toml";
  std::ofstream(good) << "[graph]\nid = \"c\"\n";
  auto read = read_cell_graph(good);
  ASSERT_TRUE(read) << read.error().full();
  // The text is kept exactly as it stood in the file, next to the table parsed from it.
  EXPECT_EQ(read->source, "[graph]\nid = \"c\"\n");
  EXPECT_EQ(parse_cell_graph_info(read->table).value().id, "c");
}

// This step judges the shape alone: an empty mode passes here and is turned down by
// validate_spore_manifest.
TEST(SporeDeploySpec, ReadsTablesAndArraysAndNamesWhatIsWrong) {
  struct Case {
    const char* what;
    const char* manifest;
    SporeDeploySpec deploy;  // when error is empty
    const char* error;
  };
  // An array is taken by position as mode, node_id, graph_id; a fourth element is ignored, and two
  // are too few. Of several missing keys the first in that order is named, so a manifest with mode
  // alone reports node_id. Wrong types are reported by their place in the text: node_id = 1 stands
  // before mode = true and is named, though mode comes first in the alphabet.
  const Case cases[] = {
      {"table with an extra key",
       "[spore]\ngraph_id = \"g\"\nmode = \"tower\"\nnode_id = \"n1\"\nextra = 1\n",
       {"tower", "n1", "g"},
       ""},
      {"inline table",
       "spore = { mode = \"m\", node_id = \"n\", graph_id = \"g\" }\n",
       {"m", "n", "g"},
       ""},
      {"empty mode is read",
       "[spore]\nmode = \"\"\nnode_id = \"n\"\ngraph_id = \"g\"\n",
       {"", "n", "g"},
       ""},
      {"array of four strings", "spore = [\"m\", \"n\", \"g\", \"x\"]\n", {"m", "n", "g"}, ""},
      {"keys at the top level only",
       "mode = \"m\"\nnode_id = \"n\"\ngraph_id = \"g\"\n",
       {},
       "missing field `spore`"},
      {"node_id and graph_id missing", "[spore]\nmode = \"m\"\n", {}, "missing field `node_id`"},
      {"numeric graph_id",
       "[spore]\nmode = \"m\"\nnode_id = \"n\"\ngraph_id = 7\n",
       {},
       "invalid type: integer `7`, expected a string"},
      {"first bad value in document order",
       "[spore]\nnode_id = 1\nmode = true\ngraph_id = \"g\"\n",
       {},
       "invalid type: integer `1`, expected a string"},
      {"spore is a string",
       "spore = \"x\"\n",
       {},
       "invalid type: string \"x\", expected struct SporeDeploySpec"},
      {"array too short",
       "spore = [\"m\", \"n\"]\n",
       {},
       "invalid length 2, expected struct SporeDeploySpec with 3 elements"},
      {"array element no string",
       "spore = [\"m\", 2, \"g\"]\n",
       {},
       "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto deploy = read_spore_deploy_spec(toml_of(c.manifest));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(deploy) << deploy.error().full();
      EXPECT_EQ(*deploy, c.deploy);
    } else {
      ASSERT_FALSE(deploy);
      EXPECT_EQ(deploy.error().message(), c.error);
    }
  }
}

// The summary never fails: what it cannot use becomes a default, so a reply of an odd shape still
// gives a record.
TEST(NucleusStatusReply, SummarisesWhateverShapeComesBack) {
  struct Case {
    const char* result;
    NucleusStatusSummary summary;
  };
  // count is used when it is a non-negative integer, even if it differs from the list: 5 stays 5
  // beside three names. Otherwise the names are counted, so -1 or 2.5 with one name gives 1, and
  // "5" with vantles that are no array gives 0. healthy falls back to 0. The last row holds the
  // largest 64-bit unsigned value, which a signed type would not carry.
  const Case cases[] = {
      {"{}", {0, 0, {}}},
      {"null", {0, 0, {}}},
      {R"([{"name":"a"}])", {0, 0, {}}},
      {R"({"vantles":[{"name":"a"},{"id":1},{"name":2},{"name":"b"},"c"]})", {2, 0, {"a", "b"}}},
      {R"({"count":5,"healthy":4,"vantles":[{"name":"a"},{"name":"b"},{"name":"c"}]})",
       {5, 4, {"a", "b", "c"}}},
      {R"({"count":-1,"vantles":[{"name":"a"}]})", {1, 0, {"a"}}},
      {R"({"count":2.5,"healthy":true,"vantles":[{"name":"a"}]})", {1, 0, {"a"}}},
      {R"({"count":"5","healthy":-3,"vantles":{"name":"a"}})", {0, 0, {}}},
      {R"({"count":18446744073709551615,"healthy":0})", {18446744073709551615ULL, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(parse_nucleus_status_reply(boost::json::parse(c.result)), c.summary);
  }
}

TEST(NucleusStatusReply, PrintsAsItsRecordForm) {
  // The extra parentheses keep the macro from taking the commas inside the braces as separators of
  // its arguments.
  EXPECT_EQ((NucleusStatusSummary{2, 1, {"a", "b"}}).debug_form().text(),
            R"(NucleusStatusSummary { count: 2, healthy: 1, vantle_names: ["a", "b"] })");
  EXPECT_EQ((NucleusStatusSummary{}).debug_form().text(),
            "NucleusStatusSummary { count: 0, healthy: 0, vantle_names: [] }");
}

TEST(JsonNameField, OnlyAStringNameOfAnObject) {
  EXPECT_EQ(json_name_field(boost::json::parse(R"({"name":"x","id":1})")), "x");
  // An object without the member, a name that is no string, and values that are no object all give
  // no name instead of an error.
  for (const char* other : {R"({})", R"({"name":2})", R"({"name":null})", R"("x")", R"(["x"])"}) {
    EXPECT_EQ(json_name_field(boost::json::parse(other)), std::nullopt) << other;
  }
}

TEST(NucleusStartedPids, ReapedProcessesShowNoId) {
  // value() throws if the process cannot be started, so the test stops there instead of going on
  // without a child.
  auto launch = [](std::vector<std::string> args) {
    host::ChildLaunch child;
    child.program = "/bin/sleep";
    child.args = std::move(args);
    return host::ChildProcess::spawn(child).value();
  };
  // Thirty seconds is far longer than the test needs, so this child is still alive when the ids
  // are read.
  auto running = launch({"30"});
  auto ended = launch({"0"});
  // The wait is what reaps the child; a process that has merely exited keeps its id until then.
  ASSERT_TRUE(ended.wait());
  // The list holds plain pointers, so both processes have to outlive it.
  const std::vector<StartedChild> started = {{"lyrion", &running}, {"ferrox", &ended}};
  const auto pids = nucleus_started_pids(started);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(pids[0], (std::pair<std::string, std::uint32_t>{
                         "lyrion", static_cast<std::uint32_t>(running.pid())}));
  // A reaped child keeps its place in the list with 0 for its id, since the system may give the
  // old number to another process.
  EXPECT_EQ(pids[1], (std::pair<std::string, std::uint32_t>{"ferrox", 0}));
  // Ends the long sleep at once, and the wait after it reaps the child so that no zombie is left
  // behind.
  running.send_signal(SIGKILL);
  (void)running.wait();
}

}  // namespace
}  // namespace halvex::cli
