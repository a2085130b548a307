// Graph runs through a real `halvex neural-api` fill the execution metrics store, which
// "graph.suggest_optimizations" reads back, also while another run is recording; and
// "graph.execute_pipeline" streams its item through a chain of stand-in vantles.

#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>
#include <lmdb.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Two independent nodes, each calling a stand-in that answers after 20 ms. The run reads the
// [[nodes]]; the suggestions read the document form, [[graph.nodes]], with the same ids.
constexpr std::string_view kTwoSlowNodes = R"([graph]
id = "m"
[[graph.nodes]]
id = "a"
name = "a"
[[graph.nodes]]
id = "b"
name = "b"

[[nodes]]
id = "a"
node_type = "rpc_call"
[nodes.config]
target = "s1"
method = "x.slow"

[[nodes]]
id = "b"
node_type = "rpc_call"
[nodes.config]
target = "s2"
method = "x.slow"
)";

// One node held up long enough to ask for suggestions while it runs.
constexpr std::string_view kHeldNode = R"([graph]
id = "held"
[[nodes]]
id = "h"
node_type = "rpc_call"
[nodes.config]
target = "s3"
method = "x.held"
)";

// The first part of every key of the "metrics" table, read by a reader of its own beside the
// server (LMDB serves readers in other processes).
std::set<std::string> key_kinds(const fs::path& file) {
  std::set<std::string> kinds;
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != MDB_SUCCESS) return kinds;
  mdb_env_set_maxdbs(env, 1);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  MDB_cursor* cursor = nullptr;
  if (mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600) == MDB_SUCCESS &&
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == MDB_SUCCESS &&
      mdb_dbi_open(txn, "metrics", 0, &dbi) == MDB_SUCCESS &&
      mdb_cursor_open(txn, dbi, &cursor) == MDB_SUCCESS) {
    MDB_val key;
    MDB_val value;
    while (mdb_cursor_get(cursor, &key, &value, MDB_NEXT) == MDB_SUCCESS) {
      const std::string text(static_cast<const char*>(key.mv_data), key.mv_size);
      kinds.insert(text.substr(0, text.find(':') + 1));
    }
    mdb_cursor_close(cursor);
  }
  if (txn != nullptr) mdb_txn_abort(txn);
  mdb_env_close(env);
  return kinds;
}

// A server of family "f1" (so that vantle sockets are "<name>-f1.sock") spoken to in plain lines.
class MetricsPipelineE2e : public ::testing::Test {
 protected:
  MetricsPipelineE2e() { fs::create_directories(dir_.path() / "run"); }

  std::string socket_of(const std::string& name) const {
    return (dir_.path() / "run" / (name + "-f1.sock")).string();
  }
  void put_graph(const std::string& id, std::string_view text) {
    fs::create_directories(dir_.path() / "graphs");
    std::ofstream(dir_.path() / "graphs" / (id + ".toml")) << text;
  }

  // The pipeline stages alpha, beta and gamma: a stand-in each serving "<stage>.step" and
  // recording what it receives in records/<stage>.jsonl.
  static constexpr std::array<const char*, 3> kStages = {"alpha", "beta", "gamma"};
  fs::path records() const { return dir_.path() / "records"; }
  std::vector<ChildProcess> start_stages() const {
    fs::create_directories(records());
    std::vector<ChildProcess> vantles;
    for (const std::string stage : kStages) {
      vantles.push_back(start_standin(
          "grubwick", socket_of(stage),
          bj::value{{"methods", {{stage + ".step", {{"result", {{"stage", stage}}}}}}}},
          {"--name", stage, "--record", (records() / (stage + ".jsonl")).string()}));
    }
    return vantles;
  }
  // Each stage's capability, registered with the server under its domain.
  void register_stages(const PrivateServer& gate) const {
    for (const std::string stage : kStages) {
      const bj::value registered = gate.ask(
          "capability.register",
          bj::object{{"capability", stage}, {"vantle", stage}, {"socket", socket_of(stage)}});
      ASSERT_TRUE(registered.as_object().contains("result")) << bj::serialize(registered);
    }
  }
  std::string recorded(const std::string& stage) const {
    std::ifstream in(records() / (stage + ".jsonl"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  TempDir dir_;
};

TEST_F(MetricsPipelineE2e, RunsAreRecordedAndSuggestionsReadThemEvenDuringARun) {
  const bj::value slow{{"methods", {{"x.slow", {{"delay_ms", 20}, {"result", {{"v", 1}}}}}}}};
  const auto s1 = start_standin("grubwick", socket_of("s1"), slow);
  const auto s2 = start_standin("corlath", socket_of("s2"), slow);
  const auto s3 = start_standin(
      "lyrion", socket_of("s3"),
      bj::value{{"methods", {{"x.held", {{"delay_ms", 3000}, {"result", {{"v", 2}}}}}}}});
  put_graph("m", kTwoSlowNodes);
  put_graph("held", kHeldNode);
  const PrivateServer gate(
      dir_.path(), {.family_id = "f1", .log_filter = "off", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}});

  const auto run_to_end = [&](const std::string& graph_id) {
    const bj::value started = gate.ask("graph.execute", bj::object{{"graph_id", graph_id}});
    const bj::value id = started.at("result").at("execution_id");
    bj::value state;
    for (const auto until = deadline_in(60s); std::chrono::steady_clock::now() < until;) {
      state = gate.ask("graph.status", bj::object{{"execution_id", id}}).at("result").at("state");
      if (state != "running") break;
      std::this_thread::sleep_for(20ms);
    }
    return state;
  };
  for (int run = 0; run < 3; ++run) ASSERT_EQ(run_to_end("m"), "completed") << run;

  const bj::value analysed =
      gate.ask("graph.suggest_optimizations", bj::object{{"graph_id", "m"}, {"min_samples", 3}})
          .at("result");
  EXPECT_EQ(analysed.at("graph_id"), "m");
  EXPECT_EQ(analysed.at("sample_size"), 3) << bj::serialize(analysed);
  bool parallelize = false;
  for (const auto& suggestion : analysed.at("suggestions").as_array()) {
    parallelize = parallelize || suggestion.at("optimization").as_object().contains("Parallelize");
  }
  EXPECT_TRUE(parallelize) << bj::serialize(analysed);

  const bj::value started = gate.ask("graph.execute", bj::object{{"graph_id", "held"}});
  ASSERT_TRUE(started.as_object().contains("result")) << bj::serialize(started);
  // While "held" runs (and holds the store open for its records) the store still answers.
  const bj::value during = gate.ask("graph.suggest_optimizations", bj::object{{"graph_id", "m"}});
  ASSERT_TRUE(during.as_object().contains("result")) << bj::serialize(during);
  EXPECT_EQ(during.at("result").at("sample_size"), 3);
  EXPECT_EQ(during.at("result").at("suggestions"), bj::array{});

  const fs::path store = dir_.path() / "data" / "halvex" / "neural_api_metrics.redb";
  EXPECT_EQ(key_kinds(store), (std::set<std::string>{"exec:", "node_exec:"}));
}

TEST_F(MetricsPipelineE2e, PipelineStreamsOneItemThroughThreeStages) {
  // Each stage's capability is found by its domain, registered with the server: a stand-in
  // serving "<domain>.step".
  const std::vector<ChildProcess> vantles = start_stages();
  put_graph("p", R"([graph]
id = "p"
coordination = "pipeline"
[[graph.nodes]]
id = "a"
name = "a"
capability = "alpha.step"
[[graph.nodes]]
id = "b"
name = "b"
capability = "beta.step"
depends_on = ["a"]
[[graph.nodes]]
id = "c"
name = "c"
capability = "gamma.step"
depends_on = ["b"]
)");
  const PrivateServer gate(
      dir_.path(), {.family_id = "f1", .log_filter = "off", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}});
  register_stages(gate);

  const bj::value refused =
      gate.ask("graph.execute_pipeline", bj::object{{"graph_id", "p"}, {"channel_capacity", 0}});
  ASSERT_TRUE(refused.as_object().contains("error")) << bj::serialize(refused);
  for (const std::string stage : kStages) {
    const std::string text = recorded(stage);
    EXPECT_EQ(text.find(".step"), std::string::npos) << stage << " was called: " << text;
  }

  const bj::value reply = gate.ask("graph.execute_pipeline", bj::object{{"graph_id", "p"}});
  const bj::value& result = reply.at("result");
  EXPECT_EQ(result.at("items_in"), 1) << bj::serialize(reply);
  EXPECT_EQ(result.at("items_out"), 1) << bj::serialize(reply);
  EXPECT_EQ(result.at("items_dropped"), 0) << bj::serialize(reply);
  EXPECT_EQ(result.at("outputs"), (bj::array{bj::object{{"stage", "gamma"}}}));
}

// A pipeline saved through "graph.save" in the neural form (each stage an operation) runs the
// same chain as one written as a deployment document: the stages' capabilities survive the save.
TEST_F(MetricsPipelineE2e, PipelineSavedThroughGraphSaveRunsItsStages) {
  const std::vector<ChildProcess> vantles = start_stages();
  const PrivateServer gate(
      dir_.path(), {.family_id = "f1", .log_filter = "off", .env = {{"HALVEX_ZRQN_ENFORCE", "0"}}});
  register_stages(gate);
  const bj::value saved = gate.ask("graph.save", bj::parse(R"({"id": "saved",
      "version": "1.0", "description": "three stages", "coordination": "pipeline",
      "config": {"deterministic": true, "parallel_phases": true, "max_parallelism": 3,
                 "timeout_total_ms": 60000, "checkpoint_enabled": false,
                 "rollback_on_failure": true},
      "nodes": [
        {"id": "a", "operation": {"name": "alpha.step", "params": {"n": 1}}},
        {"id": "b", "operation": {"name": "beta.step"}, "depends_on": ["a"]},
        {"id": "c", "operation": {"name": "gamma.step"}, "depends_on": ["b"]}]})"));
  ASSERT_TRUE(saved.as_object().contains("result")) << bj::serialize(saved);

  const bj::value reply = gate.ask("graph.execute_pipeline", bj::object{{"graph_id", "saved"}});
  const bj::value& result = reply.at("result");
  EXPECT_EQ(result.at("items_out"), 1) << bj::serialize(reply);
  EXPECT_EQ(result.at("items_dropped"), 0) << bj::serialize(reply);
  EXPECT_EQ(result.at("outputs"), (bj::array{bj::object{{"stage", "gamma"}}}));
  for (const std::string stage : kStages) {
    EXPECT_NE(recorded(stage).find(stage + ".step"), std::string::npos) << stage << " not called";
  }
}

}  // namespace
}  // namespace halvex::test_support
