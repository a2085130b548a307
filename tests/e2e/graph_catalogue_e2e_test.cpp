// Graphs saved and read back through a real `halvex neural-api`: "graph.save" writes the runtime
// graphs directory beside the configured one, "graph.get" finds the graph there by id, and a
// refused save leaves nothing on disk.

#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

TEST(GraphCatalogueE2e, SavesAndReadsBackThroughTheSocket) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "graphs");
  const PrivateServer gate(dir.path());
  const auto ask = [&](std::string_view method, const json::value& params) {
    return gate.ask(method, params);
  };

  const json::value graph = json::parse(
      R"({"id":"g","version":"1.0","description":"d","nodes":[{"id":"n"}],)"
      R"("config":{"deterministic":true,"parallel_phases":false,"max_parallelism":4,)"
      R"("timeout_total_ms":1000,"checkpoint_enabled":false,"rollback_on_failure":true}})");
  EXPECT_EQ(ask("graph.save", graph).at("result"),
            (json::object{{"graph_id", "g"}, {"location", "runtime"}}));
  EXPECT_TRUE(fs::exists(dir.path() / "runtime_graphs" / "g.toml"));

  const json::value got = ask("graph.get", json::object{{"graph_id", "g"}});
  EXPECT_EQ(got.at("result").at("id"), "g");
  EXPECT_EQ(got.at("result").at("nodes").at(0).at("vantle"), nullptr);

  const json::value missing = ask("neural_api.get_graph", json::object{{"graph_id", "nope"}});
  EXPECT_EQ(missing.at("error"),
            (json::object{{"code", -32603},
                          {"message", "Internal error: Graph 'nope' not found in nucleus or "
                                      "runtime directories"}}));

  json::value escaping = graph;
  escaping.as_object()["id"] = "../x";
  EXPECT_EQ(ask("graph.save", escaping).at("error").at("message"),
            "Internal error: Graph id '../x' cannot be used as a file name");
  EXPECT_FALSE(fs::exists(dir.path() / "x.toml"));
}

// A graphs directory typed with a trailing "/" or "/." is the same directory: the saved graph
// lands beside it, not inside it.
TEST(GraphCatalogueE2e, ATypedGraphsDirectoryKeepsTheRuntimeGraphsBesideIt) {
  for (const char* suffix : {"/", "/."}) {
    TempDir dir;
    const PrivateServer gate(dir.path(), {.graphs_dir_suffix = suffix});
    const std::string toml = "[graph]\nid = \"g\"\nversion = \"1.0\"\n\n[[nodes]]\nid = \"a\"\n";
    EXPECT_EQ(gate.ask("graph.save", json::object{{"toml", toml}}).at("result"),
              (json::object{{"graph_id", "g"}, {"location", "runtime"}}))
        << suffix;
    EXPECT_TRUE(fs::exists(dir.path() / "runtime_graphs" / "g.toml")) << suffix;
    EXPECT_FALSE(fs::exists(dir.path() / "graphs" / "runtime_graphs")) << suffix;
  }
}

TEST(GraphCatalogueE2e, ASavedTomlGraphIsListedAsRuntime) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "graphs");
  const PrivateServer gate(dir.path());
  const auto ask = [&](std::string_view method, const json::value& params) {
    return gate.ask(method, params);
  };

  EXPECT_EQ(ask("graph.list", nullptr).at("result"), json::array{});
  const std::string toml =
      "[graph]\nid = \"g\"\nversion = \"1.0\"\ndescription = \"d\"\n\n[[nodes]]\nid = \"a\"\n"
      "[nodes.operation]\nname = \"log.info\"\n[nodes.operation.params]\nmessage = \"m\"\n";
  EXPECT_EQ(ask("graph.save", json::object{{"toml", toml}}).at("result"),
            (json::object{{"graph_id", "g"}, {"location", "runtime"}}));

  const json::value listed = ask("neural_api.list_graphs", json::object{}).at("result");
  EXPECT_EQ(listed, (json::array{json::object{{"continuous", false},
                                              {"coordination", "sequential"},
                                              {"description", "d"},
                                              {"estimated_time_ms", nullptr},
                                              {"id", "g"},
                                              {"node_count", 1},
                                              {"tags", json::array{}},
                                              {"tier", "runtime"},
                                              {"version", "1.0"}}}));

  EXPECT_EQ(ask("graph.get", json::object{{"graph_id", "../x"}}).at("error").at("message"),
            "Internal error: Graph '../x' not found in nucleus or runtime directories");
}

}  // namespace
}  // namespace halvex::test_support
