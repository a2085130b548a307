/*
 * Saves graphs through the save handler into a temporary directory and reads them back, either
 * through the get handler or by parsing the stored TOML file directly. The fixture holds a nucleus
 * directory and a runtime directory; saves go to the runtime one, and the tests write files by
 * hand to set up clashes and broken input. Refusals are checked by their exact message, together
 * with what is left on disk. The last tests compare graphs as a deployment run parses them, from
 * the original document and from the stored file, so that a key lost on the way shows up.
 */
#include "handlers/graph/catalogue.hpp"

#include "handlers/graph/graph_helpers.hpp"

#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvex::graph_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Two adjacent literals that join into one JSON object, which flat_graph parses for every graph it
// builds.
constexpr std::string_view kConfig =
    R"({"deterministic":true,"parallel_phases":false,"max_parallelism":4,)"
    R"("timeout_total_ms":1000,"checkpoint_enabled":false,"rollback_on_failure":true})";

// A flat JSON graph with one node per id.
bj::value flat_graph(std::string_view id, std::vector<std::string> nodes = {"n"}) {
  bj::array list;
  for (const std::string& node : nodes) list.push_back(bj::object{{"id", node}});
  return bj::object{{"id", id},
                    {"version", "1.0"},
                    {"description", "d"},
                    {"nodes", std::move(list)},
                    {"config", bj::parse(kConfig)}};
}

// A file that cannot be opened gives an empty string and no error, so a missing file shows up in
// the caller's check of the text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own directory tree. dir_ is declared before handler_ because the handler's
// paths are built from it, and it is also destroyed after it.
class GraphCatalogue : public ::testing::Test {
 protected:
  GraphCatalogue() : handler_(resolve_runtime_graphs_dir(dir_.path() / "graphs", "f1")) {
    // Only the nucleus directory is made here. The runtime one appears when a save gets far enough
    // to need it, which a later test relies on.
    fs::create_directories(handler_.graphs_dir);
  }

  // A fresh io_context per call means that get and save share nothing through it; what a save
  // leaves for a later get is the file on disk.
  base::Result<bj::value> get(bj::value params) {
    boost::asio::io_context io;
    return test_support::run(io, handle_graph_get(handler_, std::move(params)));
  }
  base::Result<bj::value> save(bj::value params) {
    boost::asio::io_context io;
    return test_support::run(io, handle_graph_save(handler_, std::move(params)));
  }
  // Gives text in both cases, so an unexpected success shows its JSON in the failure output, where
  // an error would show its message.
  static std::string error_of(const base::Result<bj::value>& result) {
    return result ? bj::serialize(*result) : result.error().message();
  }
  // The ids of the nodes of a graph read back by id.
  std::vector<std::string> node_ids(std::string_view graph_id) {
    const auto graph = get(bj::object{{"graph_id", graph_id}});
    std::vector<std::string> ids;
    // A failed read becomes a single parenthesised entry, so the comparison in the test fails and
    // prints the reason.
    if (!graph) return {"(" + graph.error().message() + ")"};
    for (const bj::value& node : graph->at("nodes").as_array()) {
      ids.emplace_back(node.at("id").as_string());
    }
    return ids;
  }

  test_support::TempDir dir_;
  GraphHandler handler_;
};

TEST_F(GraphCatalogue, SavedGraphIsReadBackById) {
  const auto saved = save(flat_graph("g"));
  ASSERT_TRUE(saved) << error_of(saved);
  EXPECT_EQ(*saved, (bj::object{{"graph_id", "g"}, {"location", "runtime"}}));
  const fs::path file = handler_.runtime_graphs_dir / "g.toml";
  // The graph went in as JSON but is stored as TOML, with the [graph] table first.
  EXPECT_TRUE(read_file(file).starts_with("[graph]\n")) << read_file(file);

  const auto graph = get(bj::object{{"graph_id", "g"}});
  ASSERT_TRUE(graph) << error_of(graph);
  std::vector<std::string> members;
  for (const auto& member : graph->as_object()) members.emplace_back(member.key());
  // Compared as a sequence, so the alphabetical order counts as well. composition_model,
  // coordination, env and genetics_tier were not in the saved JSON, yet the answer includes them.
  EXPECT_EQ(members,
            (std::vector<std::string>{"composition_model", "config", "coordination", "description",
                                      "env", "genetics_tier", "id", "nodes", "version"}));
  // The node was saved with an id only; the unset field is present as null, since at() would throw
  // if it were absent.
  EXPECT_EQ(graph->at("nodes").at(0).at("vantle"), nullptr);

  // Saving again replaces the file; the copy in the runtime directory hides the nucleus one.
  std::ofstream(handler_.graphs_dir / "g.toml") << "[graph]\nid = \"g\"\n";
  // The nucleus g.toml written just above has no nodes, so reading back a and b shows that the
  // runtime copy was chosen and that it holds the second save.
  ASSERT_TRUE(save(flat_graph("g", {"a", "b"})));
  EXPECT_EQ(node_ids("g"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(GraphCatalogue, GetRefusals) {
  std::ofstream(handler_.graphs_dir / "broken.toml") << "[graph\n";
  // This file really exists one level above graphs_dir, so "../outside" would find it if the id
  // were simply joined to the directory. The expected answer is the ordinary "not found".
  std::ofstream(dir_.path() / "outside.toml") << "[graph]\nid = \"outside\"\n";
  // Null parameters have a message of their own. An array, a missing key and a number as graph_id
  // all count as a missing graph_id. The broken file is found, so it fails at loading and not at
  // lookup.
  const std::vector<std::pair<bj::value, std::string>> cases = {
      {nullptr, "Missing parameters"},
      {bj::array{1}, "Missing graph_id"},
      {bj::object{{"id", "g"}}, "Missing graph_id"},
      {bj::object{{"graph_id", 5}}, "Missing graph_id"},
      {bj::object{{"graph_id", "nope"}},
       "Graph 'nope' not found in nucleus or runtime directories"},
      {bj::object{{"graph_id", "../outside"}},
       "Graph '../outside' not found in nucleus or runtime directories"},
      {bj::object{{"graph_id", "broken"}}, "Failed to load graph"},
  };
  for (const auto& [params, message] : cases) {
    const auto answer = get(params);
    EXPECT_EQ(answer ? std::string("(answered)") : answer.error().message(), message) << params;
  }
}

TEST_F(GraphCatalogue, SaveTakesTheFirstFormThatApplies) {
  // TOML text.
  ASSERT_TRUE(save(bj::object{{"toml", "[graph]\nid = \"t\"\n[[nodes]]\nid = \"x\"\n"}}));
  // The text has neither version nor config, and its nodes are a top-level [[nodes]] array beside
  // [graph].
  EXPECT_EQ(node_ids("t"), std::vector<std::string>{"x"});

  // A `toml` that is no text is passed over; the outer `nodes` replaces the graph's own.
  bj::value inner = flat_graph("s", {"inner"});
  // The inner graph has the node "inner" and the outer list has "outer"; only "outer" is read
  // back, so the lists are not merged.
  ASSERT_TRUE(save(bj::object{
      {"toml", 5}, {"graph", inner}, {"nodes", bj::array{bj::object{{"id", "outer"}}}}}));
  EXPECT_EQ(node_ids("s"), std::vector<std::string>{"outer"});

  // A form that is recognised but broken is refused with its own message: bad TOML text does not
  // fall through to the JSON forms, and a graph object without nodes is reported as the wrapped
  // form. The general message is left for input that fits none of them.
  const std::vector<std::pair<bj::value, std::string>> refusals = {
      {nullptr, "Missing parameters"},
      {bj::object{{"toml", "x = ["}}, "Failed to parse TOML graph from 'toml' field"},
      {bj::object{{"graph", bj::object{{"id", "g"}}}},
       "Failed to parse graph from {graph: {...}, nodes: [...]}"},
      {bj::array{1},
       "Failed to parse graph. Accepted formats: flat JSON, {\"toml\": \"...\"}, or {\"graph\": "
       "{...}, \"nodes\": [...]}"},
      {bj::object{{"name", "g"}},
       "Failed to parse graph. Accepted formats: flat JSON, {\"toml\": \"...\"}, or {\"graph\": "
       "{...}, \"nodes\": [...]}"},
  };
  for (const auto& [params, message] : refusals) {
    const auto answer = save(params);
    EXPECT_EQ(answer ? std::string("(saved)") : answer.error().message(), message) << params;
  }
}

TEST_F(GraphCatalogue, AGraphThatCannotBeStoredWritesNothing) {
  bj::value too_large = flat_graph("big");
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. JSON can carry it
  // as unsigned, but TOML integers are signed, so the conversion fails after the id has been
  // accepted.
  too_large.at("nodes").at(0).as_object()["cost_estimate_ms"] =
      std::uint64_t{9223372036854775808ULL};
  const std::vector<std::pair<bj::value, std::string>> cases = {
      {flat_graph("../x"), "Graph id '../x' cannot be used as a file name"},
      {flat_graph("/tmp/x"), "Graph id '/tmp/x' cannot be used as a file name"},
      {flat_graph(""), "Graph id '' cannot be used as a file name"},
      {too_large, "Failed to serialize graph to TOML value"},
  };
  for (const auto& [params, message] : cases) {
    const auto answer = save(params);
    EXPECT_EQ(answer ? std::string("(saved)") : answer.error().message(), message) << params;
  }
  // Joined to graphs_dir, "../x" would lead to x.toml directly under the temporary directory.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.toml"));
  EXPECT_FALSE(fs::exists(handler_.runtime_graphs_dir / "big.toml"));
  // Only the graph that failed to convert got as far as the directory.
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) left.push_back(entry);
  // Directory iteration has no defined order, so the paths are sorted before the exact comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{handler_.graphs_dir, handler_.runtime_graphs_dir}))
      << "no file, temporary or final, is left behind";
}

// The file is "<id>.toml": every id whose file name fits is saved and read back, whatever room
// the writer needs beside it, and a longer one is refused as a file name.
TEST_F(GraphCatalogue, SavesEveryIdWhoseFileNameFits) {
  // Lengths count the whole file name. At 255 the id has 250 characters and is saved; at 256 it
  // has 251 and is refused. Starting at 230 covers the lengths where a longer temporary name
  // beside the file could pass the limit before the final name does.
  for (std::size_t file_name = 230; file_name <= 256; ++file_name) {
    const std::string id(file_name - 5, 'g');
    const auto answer = save(flat_graph(id));
    if (file_name <= 255) {
      EXPECT_TRUE(answer) << file_name << ": " << error_of(answer);
      EXPECT_EQ(node_ids(id), std::vector<std::string>{"n"}) << file_name;
    } else {
      EXPECT_EQ(error_of(answer), "Graph id '" + id + "' cannot be used as a file name");
    }
  }
  std::size_t files = 0;
  // Checks that only final files remain: a leftover with another extension fails here, and one
  // ending in .toml would upset the count.
  for (const auto& entry : fs::directory_iterator(handler_.runtime_graphs_dir)) {
    EXPECT_EQ(entry.path().extension(), ".toml") << entry.path();
    ++files;
  }
  // One file for each length from 230 to 255, which makes 26, because every length gives a
  // different id.
  EXPECT_EQ(files, 26u);
}

// What a deployment run reads of a graph beyond its id, shown so that a difference reads.
std::string run_form(const graph_documents::DeploymentGraph& graph) {
  // An absent text is shown as "-", while an absent retry count or timeout shows as 0, the same as
  // a stored 0. Extras appear only as a number. The form is there to be read, so the tests also
  // compare the graphs themselves with ==.
  const auto text = [](const std::optional<std::string>& value) { return value.value_or("-"); };
  // Copied into an ordered map so that equal outputs print the same whatever order the graph holds
  // them in.
  std::map<std::string, std::string> outputs(graph.outputs.begin(), graph.outputs.end());
  std::string shown = "name=" + graph.name + " author=" + text(graph.metadata.author) +
                      " family=" + text(graph.metadata.family_id) +
                      " extra=" + std::to_string(graph.metadata.extra.size()) + " outputs=";
  for (const auto& [key, value] : outputs) shown += key + ":" + value + ",";
  for (const auto& node : graph.nodes) {
    shown += "\n node " + node.id + " name=" + node.name +
             " type=" + std::string(graph_documents::text_form(node.type)) +
             " capability=" + text(node.capability) + " required=" + std::to_string(node.required) +
             " order=" + std::to_string(node.order) + " condition=" + text(node.condition) +
             " skip_if=" + text(node.config.skip_if) +
             " retry=" + std::to_string(node.config.retry_count.value_or(0)) +
             " timeout=" + std::to_string(node.config.timeout_secs.value_or(0)) +
             " vantle=" + text(node.config.vantle) +
             " config_extra=" + std::to_string(node.config.extra.size()) +
             " params=" + bj::serialize(graph_documents::param_table_to_json(node.params)) +
             " feedback=" + text(node.feedback_to) +
             " budget=" + (node.budget_ms ? std::to_string(*node.budget_ms) : "-");
  }
  return shown;
}

// A deployment document saved through graph.save, in its own text or as graph.get hands the saved
// graph out, runs as the document does: a continuous or pipeline run reads from the stored file
// the very graph it reads from the document, each key a deployment run reads included.
TEST_F(GraphCatalogue, ASavedDeploymentDocumentRunsAsTheDocument) {
  // The graph keys go into the [graph] table and the node keys into the single node; the label
  // names the case in a failure.
  struct Case {
    std::string_view what;
    std::string graph_keys;
    std::string node_keys;
  };
  // Each case adds one key or one table to the same small document, so a failure points at what
  // was lost. The values differ from what an absent key would show, for instance retry_count = 2
  // against 0.
  const std::vector<Case> cases = {
      {"node name", "", "name = \"renderer\""},
      {"node type", "", "type = \"wait\""},
      {"node required", "", "required = false"},
      {"node order", "", "order = 7"},
      {"node condition", "", "condition = \"${MODE} == fast\""},
      {"node config", "",
       "config = { skip_if = \"${SKIP}\", retry_count = 2, timeout_secs = 5, vantle = \"v\", "
       "extra = [1, \"x\"] }"},
      {"node params", "", "params = { width = 640, when = 1979-05-27T07:32:00Z }"},
      {"node feedback", "", "feedback_to = \"a\""},
      {"node budget", "", "budget_ms = 2.5"},
      {"graph name", "name = \"Shown\"", ""},
      {"graph metadata", "metadata = { author = \"me\", family_id = \"f\", extra = 3 }", ""},
      {"graph outputs", "outputs = { frame = \"a.frame\" }", ""},
  };
  for (const Case& c : cases) {
    // Every node needs a name; the name case gives its own.
    const std::string name = c.node_keys.starts_with("name =") ? "" : "name = \"a\"\n";
    // Order matters here: a TOML key belongs to the latest header, so the graph keys must come
    // before [[graph.nodes]] and the node keys after it.
    const std::string document =
        "[graph]\nid = \"doc\"\nversion = \"1\"\ncoordination = \"continuous\"\n" + c.graph_keys +
        "\n[[graph.nodes]]\nid = \"a\"\n" + name + "capability = \"render.frame\"\n" + c.node_keys +
        "\n";
    const auto expected = parse_deployment_graph(document, "doc");
    ASSERT_TRUE(expected) << c.what << ": " << expected.error().full();

    const auto saved = save(bj::object{{"toml", document}});
    // Stops the test on failure, because doc.toml from the previous case is still there and would
    // be compared in place of this one.
    ASSERT_TRUE(saved) << c.what << ": " << error_of(saved);
    const auto stored =
        parse_deployment_graph(read_file(handler_.runtime_graphs_dir / "doc.toml"), "doc");
    ASSERT_TRUE(stored) << c.what << ": " << stored.error().full();
    // The text form comes first because its difference can be read; the equality below also covers
    // what the form leaves out, such as the contents of the extras.
    EXPECT_EQ(run_form(*stored), run_form(*expected)) << c.what;
    EXPECT_TRUE(*stored == *expected) << c.what;

    // graph.get's answer saved again under another id is the same graph.
    auto got = get(bj::object{{"graph_id", "doc"}});
    ASSERT_TRUE(got) << c.what << ": " << error_of(got);
    // The new id sends the second save to again.toml, so the answer of get is tested by itself and
    // doc.toml stays as it was.
    got->as_object()["id"] = "again";
    const auto again = save(*got);
    ASSERT_TRUE(again) << c.what << ": " << error_of(again);
    auto reread =
        parse_deployment_graph(read_file(handler_.runtime_graphs_dir / "again.toml"), "again");
    ASSERT_TRUE(reread) << c.what << ": " << reread.error().full();
    // The id is the one intended difference, so it is set back before the graphs are compared as a
    // whole.
    reread->id = expected->id;
    EXPECT_EQ(run_form(*reread), run_form(*expected)) << c.what;
    EXPECT_TRUE(*reread == *expected) << c.what;
  }
}

// A graph saved with no nodes keeps the keys a deployment run reads of it as one with nodes does:
// the stored file reads back as the document it was saved from.
TEST_F(GraphCatalogue, AGraphSavedWithNoNodesReadsBackAsSaved) {
  // The empty list is written out as nodes = [] inside [graph], along with the name, metadata and
  // outputs that must survive without any node.
  const std::string document =
      "[graph]\nid = \"doc\"\nversion = \"1\"\ncoordination = \"continuous\"\n"
      "name = \"Shown\"\nmetadata = { author = \"me\", family_id = \"f\", extra = 3 }\n"
      "outputs = { frame = \"a.frame\" }\nnodes = []\n";
  const auto expected = parse_deployment_graph(document, "doc");
  ASSERT_TRUE(expected) << expected.error().full();
  // Pins the parsed document first: if the parser dropped these keys, both sides would lack them
  // and still compare equal. The extra=1 counts the one additional metadata key, not its value 3,
  // and no node line follows.
  ASSERT_EQ(run_form(*expected), "name=Shown author=me family=f extra=1 outputs=frame:a.frame,");

  ASSERT_TRUE(save(bj::object{{"toml", document}}));
  const auto stored =
      parse_deployment_graph(read_file(handler_.runtime_graphs_dir / "doc.toml"), "doc");
  ASSERT_TRUE(stored) << stored.error().full();
  EXPECT_EQ(run_form(*stored), run_form(*expected));
  EXPECT_TRUE(*stored == *expected);
}

}  // namespace
}  // namespace halvex::graph_handlers
