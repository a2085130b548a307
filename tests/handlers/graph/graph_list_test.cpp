/*
 * Checks the reply of handle_graph_list against files written into a temporary graphs directory
 * and its runtime sibling. write_graph_file and neural_document prepare the input, and list_of
 * runs the handler to its end and returns the JSON. Expected entries are matched by id, because
 * apart from the runtime graph coming first the test relies on no order.
 */
#include "handlers/graph/graph_list.hpp"

#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halvex::graph_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Parents are created first, since an ofstream would otherwise fail without a word. The stream is
// a temporary, so the text is flushed and the file closed before any listing reads it.
void write_graph_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A neural graph document with one node.
std::string neural_document(std::string_view id, std::string_view extra = "") {
  // The extra text comes before "[[nodes]]" so that its keys belong to the graph table; after that
  // header they would belong to the node.
  return "[graph]\nid = \"" + std::string(id) + "\"\nversion = \"2.0\"\ndescription = \"d\"\n" +
         std::string(extra) + "\n[[nodes]]\nid = \"a\"\n";
}

bj::value list_of(const GraphHandler& handler) {
  boost::asio::io_context io;
  auto listed = test_support::run(io, handle_graph_list(handler, nullptr));
  // ASSERT_TRUE cannot be used in a function that returns a value. A failed listing therefore
  // yields a JSON null, which the callers' own checks then reject.
  EXPECT_TRUE(listed);
  return listed ? *listed : bj::value();
}

TEST(GraphList, BothDirectoriesMissingListsNothing) {
  test_support::TempDir dir;
  // Neither directory is created here, and the reply is an empty array, not an error.
  EXPECT_EQ(list_of(resolve_runtime_graphs_dir(dir.path() / "graphs", "f")), bj::array{});
}

TEST(GraphList, SummarisesEachGraphIdOnceRuntimeFirst) {
  test_support::TempDir dir;
  const GraphHandler handler = resolve_runtime_graphs_dir(dir.path() / "graphs", "f");
  write_graph_file(handler.runtime_graphs_dir / "both.toml", neural_document("both"));
  write_graph_file(handler.graphs_dir / "both.toml", neural_document("both"));
  write_graph_file(handler.graphs_dir / "deep" / "er" / "plain.toml", neural_document("plain"));
  write_graph_file(handler.graphs_dir / "loop.toml",
                   neural_document("loop", "coordination = \"Continuous\""));
  // Only the checked deployment reader takes a graph without nodes.
  write_graph_file(handler.graphs_dir / "dep.toml",
                   "[graph]\nid = \"dep\"\nversion = \"\"\ndescription = \"x\"\n"
                   "coordination = \"conditionaldag\"\n");
  // A file that does not parse and one whose extension is in upper case must leave no entry and
  // must not fail the listing.
  write_graph_file(handler.graphs_dir / "broken.toml", "[graph\n");
  write_graph_file(handler.graphs_dir / "upper.TOML", neural_document("upper"));

  const auto summary = [](std::string_view id, std::string_view version, std::uint64_t nodes,
                          std::string_view coordination, bool continuous,
                          std::string_view tier) -> bj::value {
    return bj::object{{"continuous", continuous},
                      {"coordination", coordination},
                      {"description", id == "dep" ? "x" : "d"},
                      {"estimated_time_ms", nullptr},
                      {"id", id},
                      {"node_count", nodes},
                      {"tags", bj::array{}},
                      {"tier", tier},
                      {"version", version}};
  };
  // "Continuous" keeps its spelling and also sets the flag. The empty version of "dep" is reported
  // as "0.0.0".
  const std::vector<std::pair<std::string, bj::value>> expected = {
      {"both", summary("both", "2.0", 1, "sequential", false, "runtime")},
      {"plain", summary("plain", "2.0", 1, "sequential", false, "nucleus")},
      {"loop", summary("loop", "2.0", 1, "Continuous", true, "nucleus")},
      {"dep", summary("dep", "0.0.0", 0, "conditionaldag", false, "nucleus")},
  };
  const bj::value listed = list_of(handler);
  ASSERT_TRUE(listed.is_array()) << listed;
  // The size check rules out a second "both" as well as entries for the broken and upper-case
  // files.
  EXPECT_EQ(listed.as_array().size(), expected.size()) << listed;
  for (const auto& [id, entry] : expected) {
    const auto found = std::ranges::find_if(
        listed.as_array(), [&](const bj::value& item) { return item.at("id") == id.c_str(); });
    ASSERT_NE(found, listed.as_array().end()) << id << " in " << listed;
    // JSON objects compare equal whatever the order of their members, so the order needs its own
    // check below.
    EXPECT_EQ(*found, entry);
    // Members come in sorted order.
    std::vector<std::string> keys;
    for (const auto& member : found->as_object()) keys.emplace_back(member.key());
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << *found;
  }
  EXPECT_EQ(listed.as_array().front().at("id"), "both");
}

}  // namespace
}  // namespace halvex::graph_handlers
