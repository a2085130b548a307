/*
 * Checks how a GraphHandler gets its two directories from the one it is given, how a graph id
 * leads to a file in them, which ids may serve as file names, and what a run's context gains from
 * the handler. The directory tests only compare paths and need nothing on disk. The lookup test
 * creates both directories and files in them, since its answers depend on what exists.
 */
#include "handlers/graph/graph_handler.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::graph_handlers {
namespace {

namespace fs = std::filesystem;

TEST(GraphHandlerState, RuntimeDirectoryStandsBesideTheGraphsDirectory) {
  const GraphHandler absolute = resolve_runtime_graphs_dir("/srv/graphs", "f1");
  EXPECT_EQ(absolute.graphs_dir, "/srv/graphs");
  EXPECT_EQ(absolute.runtime_graphs_dir, "/srv/runtime_graphs");
  EXPECT_EQ(absolute.family_id, "f1");

  // A relative path is resolved against the current directory before the sibling is derived, so
  // both members come out absolute.
  const GraphHandler relative = resolve_runtime_graphs_dir("graphs", "f1");
  EXPECT_EQ(relative.graphs_dir, fs::current_path() / "graphs");
  EXPECT_EQ(relative.runtime_graphs_dir, fs::current_path() / "runtime_graphs");

  // The root is its own parent, so the runtime directory lands directly under it.
  EXPECT_EQ(resolve_runtime_graphs_dir("/", "f1").runtime_graphs_dir, "/runtime_graphs");
}

// However the graphs directory is typed, the runtime directory stands beside it, never in it.
TEST(GraphHandlerState, RuntimeDirectoryBesideATypedGraphsDirectory) {
  const fs::path cwd = fs::current_path();
  // A trailing slash or "/." leaves the last path element empty or a dot, and taking the plain
  // parent of "/p/graphs/" gives "/p/graphs". The runtime directory would then land inside the
  // graphs directory, so the path has to be normalised first.
  const struct {
    fs::path given;
    fs::path runtime;
  } cases[] = {
      {"/p/graphs/", "/p/runtime_graphs"},
      {"/p/graphs//", "/p/runtime_graphs"},
      {"/p/graphs/.", "/p/runtime_graphs"},
      {"/p/./graphs/", "/p/runtime_graphs"},
      {"./x/", cwd / "runtime_graphs"},
      {"x/.", cwd / "runtime_graphs"},
      {"//", "/runtime_graphs"},
      {"/.", "/runtime_graphs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_runtime_graphs_dir(c.given, "f1").runtime_graphs_dir, c.runtime) << c.given;
  }
}

TEST(GraphHandlerState, FindsAGraphByIdRuntimeFirstAndNeverOutside) {
  test_support::TempDir dir;
  const GraphHandler handler = resolve_runtime_graphs_dir(dir.path() / "graphs", "f1");
  // The directories must exist before the files are written, because an ofstream creates no
  // missing parents.
  fs::create_directories(handler.graphs_dir / "team");
  fs::create_directories(handler.runtime_graphs_dir);
  for (const fs::path& file :
       {handler.graphs_dir / "both.toml", handler.runtime_graphs_dir / "both.toml",
        handler.graphs_dir / "nucleus.toml", handler.graphs_dir / "team" / "edge.toml",
        dir.path() / "outside.toml"}) {
    std::ofstream(file) << "[graph]\n";
  }

  EXPECT_EQ(find_graph_file(handler, "both"), handler.runtime_graphs_dir / "both.toml");
  EXPECT_EQ(find_graph_file(handler, "nucleus"), handler.graphs_dir / "nucleus.toml");
  // Lookup accepts an id with a slash and finds the file in the subdirectory, though
  // graph_id_file_name_error refuses the same id.
  EXPECT_EQ(find_graph_file(handler, "team/edge"), handler.graphs_dir / "team" / "edge.toml");
  // The file "outside.toml" does exist, so these ids are turned down for where they lead and not
  // for want of a file. The explicit length 6 keeps the NUL and the "x"; without it the string
  // would end at "both", which is found.
  const std::vector<std::string> outside = {"missing", "../outside", "team/../../outside",
                                            (dir.path() / "outside").string(),
                                            std::string("both\0x", 6)};
  for (const std::string& id : outside) {
    EXPECT_EQ(find_graph_file(handler, id), std::nullopt) << id;
  }
}

TEST(GraphHandlerState, RefusesIdsThatAreNoPlainNames) {
  const std::vector<std::string> refused_ids = {"",
                                                ".",
                                                "..",
                                                "./a5",
                                                "x\n",
                                                "a/b",
                                                "team/edge",
                                                "../x",
                                                "a/../../x",
                                                "/tmp/x",
                                                std::string("a\0b", 3)};
  for (const std::string& id : refused_ids) {
    const auto refused = graph_id_file_name_error(id);
    ASSERT_TRUE(refused) << id;
    // The id goes into the message unescaped, so a newline or NUL in it appears there as well.
    EXPECT_EQ(*refused, "Graph id '" + id + "' cannot be used as a file name");
  }
  // Two dots inside a longer name are accepted; only "." and ".." as whole names are refused.
  for (const char* id : {"g", "web-tier", "a..b", "a5"}) {
    EXPECT_EQ(graph_id_file_name_error(id), std::nullopt) << id;
  }
}

TEST(GraphHandlerState, ItsRunsStartVantlesAndConsultTheCollectiveOfTheirOwnAccord) {
  test_support::TempDir dir;
  const GraphHandler handler = resolve_runtime_graphs_dir(dir.path() / "graphs", "f1");
  auto context = neural_executor::ExecutionContext::make({{"FAMILY_ID", "f1"}});
  // The context starts without a starter, so the one found below must come from
  // prepare_run_context, which changes the context in place.
  ASSERT_FALSE(context.vantle_starter());
  prepare_run_context(handler, context);
  EXPECT_TRUE(context.vantle_starter());
  EXPECT_TRUE(context.collective_query());
}

}  // namespace
}  // namespace halvex::graph_handlers
