// Graphs saved and read back through a real `halvex neural-api`: "graph.save" writes the runtime
// graphs directory beside the configured one, "graph.get" finds the graph there by id, a saved
// graph reads back and runs as it was saved, and a refused save leaves nothing on disk.

#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// The order matters: one good save comes first, then the refused ones, and the scan at the end
// expects the first save's file alone.
TEST(GraphCatalogueE2e, SavesAndReadsBackThroughTheSocket) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "graphs");
  const PrivateServer gate(dir.path());
  const auto ask = [&](std::string_view method, const bj::value& params) {
    return gate.ask(method, params);
  };

  const bj::value graph = bj::parse(
      R"({"id":"g","version":"1.0","description":"d","nodes":[{"id":"n"}],)"
      R"("config":{"deterministic":true,"parallel_phases":false,"max_parallelism":4,)"
      R"("timeout_total_ms":1000,"checkpoint_enabled":false,"rollback_on_failure":true}})");
  EXPECT_EQ(ask("graph.save", graph).at("result"),
            (bj::object{{"graph_id", "g"}, {"location", "runtime"}}));
  EXPECT_TRUE(fs::exists(dir.path() / "runtime_graphs" / "g.toml"));

  const bj::value got = ask("graph.get", bj::object{{"graph_id", "g"}});
  EXPECT_EQ(got.at("result").at("id"), "g");
  // The node was sent with nothing but an id. at() throws on an absent key, so this needs "vantle"
  // to be present and null, not left out.
  EXPECT_EQ(got.at("result").at("nodes").at(0).at("vantle"), nullptr);

  // The lookup goes by another method name here and must give the same kind of answer as
  // graph.get.
  const bj::value missing = ask("neural_api.get_graph", bj::object{{"graph_id", "nope"}});
  EXPECT_EQ(missing.at("error"),
            (bj::object{{"code", -32603},
                        {"message",
                         "Internal error: Graph 'nope' not found in nucleus or "
                         "runtime directories"}}));

  // An id names a file of its own only when it is a plain name, and so is its file name: any
  // other, one too long for a file name included, is refused with one text, and nothing is
  // written anywhere.
  for (const std::string& id :
       std::vector<std::string>{"../x", ".", "./a5", "x\n", "a/b", "..", "a\\b",
                                std::string(300, 'g'), std::string(251, 'g')}) {
    // A copy of the graph that was just accepted, so the id is the only thing the server can
    // object to.
    bj::value refused = graph;
    refused.as_object()["id"] = id;
    // The 251-character id is the boundary case: with ".toml" it makes 256 bytes, one more than
    // the 255 a Linux file name may have. The message repeats the id unchanged, even with its line
    // break.
    EXPECT_EQ(ask("graph.save", refused).at("error").at("message").as_string(),
              "Internal error: Graph id '" + id + "' cannot be used as a file name")
        << id;
  }
  // The scan covers the whole temporary directory, not just runtime_graphs, because "../x" written
  // from there would land one level up. With a single name expected, the unspecified order of
  // directory iteration does not matter.
  std::vector<std::string> saved;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.path().extension() == ".toml") saved.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(saved, std::vector<std::string>{"g.toml"});
}

// A graph whose TOML would be larger than a graph file may be is refused at the save, so that
// nothing is stored that graph.get could not read back. Its request is small: each nested
// table's TOML header repeats the whole path above it.
TEST(GraphCatalogueE2e, AGraphThatCouldNotBeReadBackIsNotSaved) {
  TempDir dir;
  const PrivateServer gate(dir.path());
  // The sizes are chosen to pass the limit: 30 nested keys of 200 characters, each with a dot, put
  // 6,030 bytes in a leaf's header, and 3,000 leaves make about 18 million bytes of headers, above
  // 16,777,216.
  const std::string key(200, 'k');
  bj::object leaves;
  for (int i = 0; i < 3000; ++i) leaves["leaf" + std::to_string(i)] = bj::object{{"x", 1}};
  bj::value nested = std::move(leaves);
  // Wraps from the inside out: the right side takes over the old value before the assignment
  // replaces it, so each turn adds one level above the leaves.
  for (int depth = 0; depth < 30; ++depth) nested = bj::object{{key, std::move(nested)}};
  bj::value graph = bj::parse(
      R"({"id":"deep","version":"1.0","description":"d",)"
      R"("config":{"deterministic":true,"parallel_phases":false,"max_parallelism":4,)"
      R"("timeout_total_ms":1000,"checkpoint_enabled":false,"rollback_on_failure":true}})");
  graph.as_object()["nodes"] = bj::array{bj::object{{"id", "n"}, {"params", std::move(nested)}}};
  // Checks the premise that the request itself is small. As JSON each long key appears once, so
  // the text stays at roughly 63 KB, far below 1 MiB.
  ASSERT_LT(bj::serialize(graph).size(), std::size_t{1} << 20);

  const std::string refusal(gate.ask("graph.save", graph).at("error").at("message").as_string());
  // The two ends of the message are checked apart because the exact byte count stands between
  // them.
  EXPECT_TRUE(refusal.starts_with("Internal error: Graph 'deep' is ")) << refusal;
  EXPECT_TRUE(
      refusal.ends_with(" bytes as TOML, more than the 16777216 bytes a graph file may "
                        "hold"))
      << refusal;
  EXPECT_FALSE(fs::exists(dir.path() / "runtime_graphs" / "deep.toml"));
  // The refusal must leave the server able to answer the next request.
  EXPECT_TRUE(gate.ask("health", bj::object{}).as_object().contains("result"));
}

// A graphs directory typed with a trailing "/" or "/." is the same directory: the saved graph
// lands beside it, not inside it.
TEST(GraphCatalogueE2e, ATypedGraphsDirectoryKeepsTheRuntimeGraphsBesideIt) {
  // For std::filesystem the parent of "graphs/" or "graphs/." is "graphs" itself, so a plain
  // parent_path() would put the runtime directory inside it. Each suffix gets its own directory
  // and server, so the second cannot pass on a file left by the first.
  for (const char* suffix : {"/", "/."}) {
    TempDir dir;
    const PrivateServer gate(dir.path(), {.graphs_dir_suffix = suffix});
    const std::string toml = "[graph]\nid = \"g\"\nversion = \"1.0\"\n\n[[nodes]]\nid = \"a\"\n";
    // Here the graph travels as TOML text under "toml" instead of as JSON members, and the id in
    // the answer comes from that text.
    EXPECT_EQ(gate.ask("graph.save", bj::object{{"toml", toml}}).at("result"),
              (bj::object{{"graph_id", "g"}, {"location", "runtime"}}))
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
  const auto ask = [&](std::string_view method, const bj::value& params) {
    return gate.ask(method, params);
  };

  // The list has to be empty at first, so that the exact match below shows the save added the
  // entry. Null parameters are accepted here, an empty object further down.
  EXPECT_EQ(ask("graph.list", nullptr).at("result"), bj::array{});
  const std::string toml =
      "[graph]\nid = \"g\"\nversion = \"1.0\"\ndescription = \"d\"\n\n[[nodes]]\nid = \"a\"\n"
      "[nodes.operation]\nname = \"log.info\"\n[nodes.operation.params]\nmessage = \"m\"\n";
  EXPECT_EQ(ask("graph.save", bj::object{{"toml", toml}}).at("result"),
            (bj::object{{"graph_id", "g"}, {"location", "runtime"}}));

  const bj::value listed = ask("neural_api.list_graphs", bj::object{}).at("result");
  // The whole entry is compared, so a new member in the listing breaks this test. The TOML sets
  // neither coordination nor tags nor a time estimate, which therefore appear as "sequential", an
  // empty array and null. The order of the keys plays no part in the comparison.
  EXPECT_EQ(listed, (bj::array{bj::object{{"continuous", false},
                                          {"coordination", "sequential"},
                                          {"description", "d"},
                                          {"estimated_time_ms", nullptr},
                                          {"id", "g"},
                                          {"node_count", 1},
                                          {"tags", bj::array{}},
                                          {"tier", "runtime"},
                                          {"version", "1.0"}}}));

  // Reading treats a path-like id as simply not found, while saving refuses it with a text about
  // file names.
  EXPECT_EQ(ask("graph.get", bj::object{{"graph_id", "../x"}}).at("error").at("message"),
            "Internal error: Graph '../x' not found in nucleus or runtime directories");
}

// A graph saved with every member set comes back from graph.get as it was sent, and runs as
// saved: its rpc_call node reaches the stand-in it names.
TEST(GraphCatalogueE2e, ASavedGraphReadsBackAndRunsAsSaved) {
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "graphs");
  const std::string record = (dir.path() / "vimble.jsonl").string();
  // The socket name carries the family id "f1", the same one the server is given below, and
  // "vimble" is the target the first node names.
  ChildProcess vimble = start_standin(
      "vimble", (dir.path() / "run" / "vimble-f1.sock").string(),
      bj::parse(R"({"methods": {"ledger.append": {"echo": true}}})"), {"--record", record});
  const PrivateServer gate(
      dir.path(),
      {.family_id = "f1", .log_filter = "off", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});

  // Both nodes spell out their unset members as null or empty, and the settings differ from those
  // in the first test, so a member that is dropped or reset to a default shows up in the
  // comparison.
  const bj::value graph = bj::parse(R"({
    "id": "whole", "version": "2.1.0", "description": "every member",
    "config": {"deterministic": false, "parallel_phases": false, "max_parallelism": 2,
               "timeout_total_ms": 45000, "checkpoint_enabled": true,
               "rollback_on_failure": false},
    "coordination": "sequential", "env": {"MODE": "saved"},
    "genetics_tier": "mito_beacon", "composition_model": "nucleated",
    "nodes": [
      {"id": "append", "vantle": {"by_capability": null, "by_name": "vimble"},
       "output": "appended",
       "operation": {"name": "rpc_call", "target": "vimble",
                     "params": {"method": "ledger.append", "params": {"entry": "kept"}},
                     "environment": {"LEVEL": "info"}},
       "constraints": {"timeout_ms": 20000, "retry": {"max_attempts": 2, "backoff_ms": 10}},
       "depends_on": [], "capabilities": ["ledger"],
       "capabilities_provided": {"ledger.append": "append"},
       "parameter_mappings": {"ledger.append": {"entry": "line"}},
       "action": "append", "params": {"weight": 3}, "node_type": null, "dependencies": [],
       "config": {}, "outputs": [{"name": "entry", "type": "text"}], "fallback": null,
       "cost_estimate_ms": 5, "operation_dependencies": [], "gate": "local",
       "compute_requirements": {"min_vram_mb": 0, "min_ram_gb": 0, "min_cpu_cores": 1,
                                "capability": null, "max_load": 1.0}},
      {"id": "done", "vantle": null, "output": null,
       "operation": {"name": "log.info", "params": {"message": "saved graph ran"}},
       "constraints": null, "depends_on": ["append"], "capabilities": [],
       "capabilities_provided": null, "parameter_mappings": null, "action": null,
       "params": {}, "node_type": null, "dependencies": [], "config": {}, "outputs": [],
       "fallback": "skip", "cost_estimate_ms": null, "operation_dependencies": [],
       "gate": null, "compute_requirements": null}
    ]})");
  // Stops the test on failure, since reading and running both need the stored graph.
  ASSERT_EQ(gate.ask("graph.save", graph).at("result"),
            (bj::object{{"graph_id", "whole"}, {"location", "runtime"}}));

  const bj::value got = gate.ask("graph.get", bj::object{{"graph_id", "whole"}});
  // TOML has no null, so the members sent as null must be restored when the file is read. Number
  // kinds count too: Boost.JSON does not hold 1.0 equal to the integer 1, so max_load has to
  // return as a double.
  EXPECT_EQ(got.at("result"), graph) << bj::serialize(got);

  // Only the id is sent, so what runs is the stored graph and not the JSON above.
  const bj::value started = gate.ask("graph.execute", bj::object{{"graph_id", "whole"}});
  ASSERT_TRUE(started.as_object().contains("result")) << bj::serialize(started);
  const std::string execution_id(started.at("result").at("execution_id").as_string());
  // The record is read only after the run has ended; earlier, the call might not have been made
  // yet.
  const bj::value status = gate.await_run_end(execution_id);
  EXPECT_EQ(status.at("state"), "completed") << bj::serialize(status);

  const std::vector<std::string> requests = standin_record(record, 1);
  // The loop looks for the call among all recorded requests instead of at a fixed position, and
  // passes over lines that are not objects or have no method.
  bool appended = false;
  for (const std::string& line : requests) {
    const bj::value request = bj::parse(line);
    const bj::object* fields = request.if_object();
    if (fields && fields->contains("method") && fields->at("method") == "ledger.append") {
      appended = true;
      // The node's inner params must arrive unchanged under "entry", even though its
      // parameter_mappings pairs that name with "line".
      EXPECT_EQ(fields->at("params"), (bj::object{{"entry", "kept"}})) << line;
    }
  }
  // Without this check an empty record would pass, as the comparison in the loop would never run.
  EXPECT_TRUE(appended) << "the stand-in saw no ledger.append: " << requests.size()
                        << " requests recorded";
}

}  // namespace
}  // namespace halvex::test_support
