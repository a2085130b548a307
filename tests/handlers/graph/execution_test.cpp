/*
 * Runs graphs through the execute and status handlers and checks what is answered, recorded and
 * registered. A request goes through execute(), which returns while the run is still suspended on
 * the fixture's io_context; finish_runs() then lets it end, and status() reads the record by the
 * execution id from the reply. A test that wants a final state has to keep to that order. A
 * derived fixture adds a router, so that the capabilities of a finished run can be compared with
 * the translations written before the reply. The last tests call the execution registry, the
 * provider map and the environment builder directly.
 */
#include "handlers/graph/execution.hpp"

#include "routing/capability_translation/registry_bound.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace halvex::graph_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A graph of log nodes, one per id, each depending on none; `extra` lands in [graph].
std::string log_graph(std::string_view id, const std::vector<std::string>& nodes,
                      std::string_view extra = "") {
  // `extra` has to come before the first [[nodes]], because a TOML key belongs to the table opened
  // last.
  std::string text = "[graph]\nid = \"" + std::string(id) + "\"\n" + std::string(extra) + "\n";
  for (const std::string& node : nodes) {
    // The operation tables attach to the [[nodes]] entry just opened, so every id gets its own.
    // All nodes offer the same capability, which lets a test see which provider wins.
    text += "[[nodes]]\nid = \"" + node + "\"\ncapabilities = [\"crypto.sign\"]\n" +
            "[nodes.operation]\nname = \"log.info\"\n[nodes.operation.params]\nmessage = \"m\"\n";
  }
  return text;
}

// Holds a handler over a fresh temporary directory, without a router; tests that look at
// registrations use the derived fixture.
class GraphExecution : public ::testing::Test {
 protected:
  // dir_ is used to build handler_, so the order in which the members are declared matters.
  GraphExecution() : handler_(resolve_runtime_graphs_dir(dir_.path() / "graphs", "f1")) {
    fs::create_directories(handler_.graphs_dir);
    fs::create_directories(handler_.runtime_graphs_dir);
    // Runs record their metrics here, never in the user's data directory.
    handler_.metrics_path = dir_.path() / "metrics.redb";
  }

  // Creates the parent of the file and not just `dir`, because an id such as "signals/nest_x"
  // names a file in a subdirectory.
  void write_graph(const fs::path& dir, std::string_view id, const std::string& text) {
    fs::create_directories((dir / (std::string(id) + ".toml")).parent_path());
    std::ofstream(dir / (std::string(id) + ".toml")) << text;
  }

  // The handler's answer; the run it starts stays suspended until finish_runs().
  base::Result<bj::value> execute(bj::value params) {
    return test_support::run(io_, handle_graph_execute(handler_, std::move(params)));
  }
  // May be called before finish_runs() to see a run that has not yet moved, or after it to see the
  // end.
  base::Result<bj::value> status(std::string_view id) {
    return test_support::run(io_, handle_graph_status(handler_, bj::object{{"execution_id", id}}));
  }
  // The io_context has stopped after the handler's answer, so it needs a restart. run() returns
  // when no work is left, which means that the runs started so far have ended.
  void finish_runs() {
    io_.restart();
    io_.run();
  }
  // Works on success and failure alike, so it can be streamed into an assertion without knowing
  // which of the two came.
  static std::string text_of(const base::Result<bj::value>& result) {
    return result ? bj::serialize(*result) : result.error().message();
  }

  // Declared first and so destroyed last: the io_context and the handler are gone before the
  // directory with their files is removed.
  test_support::TempDir dir_;
  GraphHandler handler_;
  boost::asio::io_context io_;
};

// Reads the same record twice, once before the run has moved and once after it has ended.
TEST_F(GraphExecution, RunGoesFromRunningToCompleted) {
  // The document's own id differs from its file name on purpose, to tell apart which of the two
  // the reply uses.
  write_graph(handler_.graphs_dir, "g", log_graph("doc-id", {"a", "b"}));
  const auto reply = execute(bj::object{{"graph_id", "g"}});
  ASSERT_TRUE(reply) << text_of(reply);
  const std::string execution_id(reply->at("execution_id").as_string());
  EXPECT_TRUE(execution_id.starts_with("g-")) << execution_id;
  EXPECT_EQ(reply->at("graph_id"), "g");  // the requested id, not the document's
  EXPECT_TRUE(reply->at("started_at").as_string().ends_with("+00:00"));
  // Pins the reply to the three members checked above, so a new one has to be added here
  // knowingly.
  EXPECT_EQ(reply->as_object().size(), 3u);

  // Compared as text, so the order of the members counts too, which comparing two JSON objects
  // would not show. The two nodes count as two phases, and none has been worked on yet.
  EXPECT_EQ(text_of(status(execution_id)),
            bj::serialize(bj::object{{"completed_nodes", bj::array{}},
                                     {"current_phase", 0},
                                     {"duration_ms", 0},
                                     {"error", nullptr},
                                     {"execution_id", execution_id},
                                     {"failed_nodes", bj::array{}},
                                     {"state", "running"},
                                     {"total_phases", 2}}));
  // The translations are recorded before the reply, with the server's family in the socket.
  handler_.translations->read([](const capability_translation::TranslationRegistry& registry) {
    // The translation's name is the capability plus ".default". Both nodes offer it, and the later
    // one, "b", is the provider that stays.
    const auto* found = registry.find("crypto.sign.default");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->provider, "b");
    EXPECT_TRUE(found->socket.ends_with("/b-f1.sock")) << found->socket;
  });

  finish_runs();
  const auto done = status(execution_id);
  ASSERT_TRUE(done) << text_of(done);
  EXPECT_EQ(done->at("state"), "completed");
  // The nodes stand in the document's order.
  EXPECT_EQ(done->at("completed_nodes"), (bj::array{"a", "b"}));
  EXPECT_EQ(done->at("error"), nullptr);
}

// Where the run's capabilities are registered with the router (none after a failed run), as
// "<socket of the provider>" texts.
class GraphExecutionWithRouter : public GraphExecution {
 protected:
  // The router belongs to the server's family "f1" and takes its weights from an in-memory store,
  // so no weight file is needed.
  GraphExecutionWithRouter() {
    handler_.router =
        neural_router::NeuralRouter::create("f1", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron());
  }
  // Returns the sockets of the providers the router knows for a capability. A lookup that fails
  // counts as none, so an empty list means nothing is registered.
  std::vector<std::string> registered(std::string capability) {
    const auto providers =
        test_support::run(io_, handler_.router->providers_of(std::move(capability)));
    std::vector<std::string> out;
    for (const auto& provider : providers.value_or(std::vector<types::RegisteredCapability>{})) {
      // Checked here so that each test using the helper also confirms that the entry came from a
      // graph run.
      EXPECT_EQ(std::string_view(provider.source), "graph_deployment");
      out.push_back(provider.endpoint.to_uri());
    }
    return out;
  }
  // The socket is copied while the registry is being read, so no pointer into the registry leaves
  // the call. "(none)" stands for a missing translation and cannot be mistaken for a path.
  std::string translation_socket(std::string_view semantic) {
    return handler_.translations->read([&](const auto& registry) {
      const auto* found = registry.find(semantic);
      return found ? found->socket : std::string("(none)");
    });
  }
};

TEST_F(GraphExecutionWithRouter, RequestFamilyReachesRegisteredSocketsButNotTranslations) {
  write_graph(handler_.graphs_dir, "g", log_graph("g", {"b"}));
  // The inner braces are pairs that begin with a string, so Boost.JSON builds an object from them
  // and not an array. FAMILY_ID in the environment competes with family_id, and N is a number,
  // which does not keep the run from completing.
  const auto reply = execute(
      bj::object{{"graph_id", "g"}, {"family_id", 5}, {"env", {{"FAMILY_ID", "other"}, {"N", 3}}}});
  ASSERT_TRUE(reply) << text_of(reply);
  finish_runs();
  EXPECT_EQ(status(reply->at("execution_id").as_string())->at("state"), "completed");
  const auto sockets = registered("crypto.sign");
  ASSERT_EQ(sockets.size(), 1u);
  // The router's entry follows the run's environment, where "other" prevails over both the
  // family_id of 5 and the server's "f1".
  EXPECT_TRUE(sockets[0].ends_with("/b-other.sock")) << sockets[0];
  // The translation was written with the server's family, so the two sockets of one node differ in
  // this request.
  EXPECT_TRUE(translation_socket("crypto.sign.default").ends_with("/b-f1.sock"));
}

// Shows the difference in timing: translations are written when the request is taken,
// registrations when a run has succeeded.
TEST_F(GraphExecutionWithRouter, FailedRunRegistersNothingAndKeepsItsTranslations) {
  // The second node fails because its operation has no 'path'. The first one is sound, so the test
  // can see whether a node that worked is registered on its own.
  write_graph(handler_.graphs_dir, "g",
              log_graph("g", {"a"}) +
                  "[[nodes]]\nid = \"bad\"\ncapabilities = [\"storage.put\"]\n"
                  "[nodes.operation]\nname = \"filesystem.check_exists\"\n");
  const auto reply = execute(bj::object{{"graph_id", "g"}});
  ASSERT_TRUE(reply) << text_of(reply);
  finish_runs();
  const auto done = status(reply->at("execution_id").as_string());
  ASSERT_TRUE(done) << text_of(done);
  EXPECT_EQ(done->at("state"), "failed");
  EXPECT_EQ(done->at("failed_nodes"), bj::array{"bad"});
  EXPECT_EQ(done->at("total_phases"), 2);
  // The node "a" did not fail, yet its capability is missing as well: registration depends on the
  // whole run.
  EXPECT_TRUE(registered("crypto.sign").empty());
  EXPECT_TRUE(registered("storage.put").empty());
  EXPECT_TRUE(translation_socket("storage.put.default").ends_with("/bad-f1.sock"));
}

// The provider (the node's vantle, else its id) becomes part of the socket path a translation and
// a registration point at: one that is not plain gets neither.
TEST_F(GraphExecutionWithRouter, AProviderThatIsNotPlainGetsNoSocket) {
  // Appended to both nodes, so that their operations succeed and only the provider names are in
  // question.
  const std::string log_operation =
      "[nodes.operation]\nname = \"log.info\"\n[nodes.operation.params]\nmessage = \"m\"\n";
  // The two ways to a provider, each with a path in it: the first node has only its id, the second
  // has a plain id but a vantle name that takes its place.
  write_graph(handler_.graphs_dir, "g",
              "[graph]\nid = \"g\"\n"
              "[[nodes]]\nid = \"../../../ESCAPED\"\ncapabilities = [\"crypto.sign\"]\n" +
                  log_operation +
                  "[[nodes]]\nid = \"n\"\ncapabilities = [\"storage.put\"]\n"
                  "[nodes.vantle]\nby_name = \"../outside/quux\"\n" +
                  log_operation);
  const auto reply = execute(bj::object{{"graph_id", "g"}});
  ASSERT_TRUE(reply) << text_of(reply);
  finish_runs();
  EXPECT_EQ(status(reply->at("execution_id").as_string())->at("state"), "completed");
  // The run completes regardless; the names cost the nodes their socket in both places and nothing
  // else.
  for (const char* capability : {"crypto.sign", "storage.put"}) {
    SCOPED_TRACE(capability);
    EXPECT_TRUE(registered(capability).empty());
    EXPECT_EQ(translation_socket(std::string(capability) + ".default"), "(none)");
  }
}

// A run's translations go through the registry's bound: past it the request is refused before
// anything is recorded, while names the registry holds already are registered again. Names longer
// than any registration takes are not registered, as a provider that is not plain.
TEST_F(GraphExecutionWithRouter, TranslationsKeepToTheRegistrysBounds) {
  // Writes names t0 to t(count-1), which no graph here uses. Filling again overwrites the same
  // names, so a test that needs an exact count has to clear the registry first.
  const auto fill = [&](std::size_t count) {
    handler_.translations->write([&](capability_translation::TranslationRegistry& registry) {
      for (std::size_t i = 0; i < count; ++i) {
        registry.register_translation("t" + std::to_string(i), "p", "m", "/s", std::nullopt, false);
      }
    });
  };
  // Full to the last place, so the graph's single translation is one too many.
  fill(capability_translation::kMaxRegisteredTranslations);
  write_graph(handler_.graphs_dir, "g", log_graph("g", {"a"}));
  const auto refused = execute(bj::object{{"graph_id", "g"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Translation registry is full (100000 translations, at most 100000); 1 new "
            "translation(s) refused");
  // The refusal comes before a record is made; otherwise a run that never starts would stay
  // listed.
  EXPECT_TRUE(handler_.executions->read([](const auto& records) { return records.empty(); }));
  EXPECT_EQ(translation_socket("crypto.sign.default"), "(none)");

  handler_.translations->write([](capability_translation::TranslationRegistry& registry) {
    registry = capability_translation::TranslationRegistry();
  });
  // One place is left free: 99,999 names are in, and the graph's own brings the registry to
  // 100,000.
  fill(capability_translation::kMaxRegisteredTranslations - 1);
  ASSERT_TRUE(execute(bj::object{{"graph_id", "g"}}));
  // Passes although the registry is full, since its only name is present already and needs no new
  // place. A bound that counted requested names instead of new ones would refuse it.
  ASSERT_TRUE(execute(bj::object{{"graph_id", "g"}}));  // full now, with its own name in it
  finish_runs();
  EXPECT_TRUE(translation_socket("crypto.sign.default").ends_with("/a-f1.sock"));
  // Two runs of the same graph leave one provider, not two equal ones.
  EXPECT_EQ(registered("crypto.sign").size(), 1u);

  const std::string log_operation = "[nodes.operation]\nname = \"log.info\"\n";
  const std::string long_capability(300, 'c');
  const std::string long_id(300, 'n');
  // Each node breaks one limit: "x" offers a capability of 300 characters, and the other is a
  // provider whose id has 300. Neither is registered, and the run still completes.
  write_graph(handler_.graphs_dir, "long",
              "[graph]\nid = \"long\"\n[[nodes]]\nid = \"x\"\ncapabilities = [\"" +
                  long_capability + "\"]\n" + log_operation + "[[nodes]]\nid = \"" + long_id +
                  "\"\ncapabilities = [\"storage.put\"]\n" + log_operation);
  handler_.translations->write([](capability_translation::TranslationRegistry& registry) {
    registry = capability_translation::TranslationRegistry();
  });
  const auto reply = execute(bj::object{{"graph_id", "long"}});
  ASSERT_TRUE(reply) << text_of(reply);
  finish_runs();
  EXPECT_EQ(status(reply->at("execution_id").as_string())->at("state"), "completed");
  EXPECT_EQ(translation_socket(long_capability + ".default"), "(none)");
  EXPECT_EQ(translation_socket("storage.put.default"), "(none)");
  EXPECT_TRUE(registered(long_capability).empty());
  EXPECT_TRUE(registered("storage.put").empty());
}

// A record keeps a bounded share of what a request and its run bring: the start of a long graph
// id in its execution id, the first node ids, each cut, and the start of a long error.
TEST_F(GraphExecution, ARecordKeepsABoundedShareOfLongIdsAndLists) {
  // Twenty more than a record keeps, so the cut is certain to happen.
  std::vector<std::string> nodes;
  for (std::size_t i = 0; i < kMaxRecordedNodes + 20; ++i) {
    // Counting from 1000 gives every id four digits right after the "n", so the ids still differ
    // once their ends are cut off. Each is 205 bytes long: 1 for the letter, 4 for the digits and
    // 200 for the filler.
    nodes.push_back("n" + std::to_string(1000 + i) + std::string(200, 'x'));
  }
  const fs::path file = dir_.path() / "elsewhere.toml";
  std::ofstream(file) << log_graph("doc", nodes);
  // Longer than a file name may be on common systems, so the file is named by graph_path instead.
  // The first letter takes two bytes in UTF-8, and the bound counts bytes.
  const std::string graph_id = "é" + std::string(100'000, 'g');
  const auto reply = execute(bj::object{{"graph_id", graph_id}, {"graph_path", file.string()}});
  ASSERT_TRUE(reply) << text_of(reply);
  EXPECT_EQ(reply->at("graph_id"), bj::value(bj::string(graph_id)));  // the answer echoes it
  const std::string execution_id(reply->at("execution_id").as_string());
  // substr counts bytes as well, so the expected prefix is cut exactly where the execution id has
  // to be.
  EXPECT_TRUE(execution_id.starts_with(graph_id.substr(0, kMaxRunIdGraphBytes) + "-"))
      << execution_id.substr(0, 20);
  // Leaves 21 bytes for the dash and what follows it, however long the graph id was.
  EXPECT_LE(execution_id.size(), kMaxRunIdGraphBytes + 21);

  finish_runs();
  const auto done = status(execution_id);
  ASSERT_TRUE(done) << text_of(done);
  EXPECT_EQ(done->at("state"), "completed");
  // The count of phases is not cut: it covers the whole run, even where the node list beside it
  // does not.
  EXPECT_EQ(done->at("total_phases"), nodes.size());
  const auto& completed = done->at("completed_nodes").as_array();
  ASSERT_EQ(completed.size(), kMaxRecordedNodes);
  for (std::size_t i = 0; i < completed.size(); ++i) {
    // Checks the entries as well as their number: the first ones are kept, in order, each
    // shortened to the byte limit.
    EXPECT_EQ(completed[i], bj::value(bj::string(nodes[i].substr(0, kMaxRecordedNodeIdBytes))));
  }

  ExecutionStatus status;
  status.execution_id = "e";
  status.state = "failed";
  // The two-byte letter starts exactly at the limit, so it has to go as a whole and leave just the
  // run of "e".
  status.error = std::string(kMaxRecordedErrorBytes, 'e') + "é";
  status.failed_nodes = nodes;
  // Inserted by hand, because this shows the cut of errors and failed nodes without a run that
  // fails in so many places. The limits are applied by insert_execution itself.
  ASSERT_TRUE(insert_execution(*handler_.executions, std::move(status)));
  handler_.executions->read([&](const auto& records) {
    const ExecutionStatus& kept = records.at("e");
    EXPECT_EQ(kept.error, std::string(kMaxRecordedErrorBytes, 'e'));
    EXPECT_EQ(kept.failed_nodes.size(), kMaxRecordedNodes);
  });
}

// The node lists a record cuts say so: the entries kept are the first ones, and the count left
// out stands beside each list.
TEST_F(GraphExecution, AStatusSaysHowManyNodeIdsItsRecordLeftOut) {
  std::vector<std::string> nodes;
  // Three digits with leading zeros, n000 to n149, so the last id kept can be named exactly.
  for (int i = 0; i < 150; ++i) nodes.push_back(fmt::format("n{:03}", i));
  write_graph(handler_.graphs_dir, "wide", log_graph("wide", nodes));
  const auto reply = execute(bj::object{{"graph_id", "wide"}});
  ASSERT_TRUE(reply) << text_of(reply);
  finish_runs();
  const auto done = status(reply->at("execution_id").as_string());
  ASSERT_TRUE(done) << text_of(done);
  EXPECT_EQ(done->at("state"), "completed");
  const auto& completed = done->at("completed_nodes").as_array();
  ASSERT_EQ(completed.size(), kMaxRecordedNodes);
  // 100 of the 150 ids are kept, n000 to n099, which leaves the 50 reported as omitted.
  EXPECT_EQ(completed.back(), "n099");
  EXPECT_EQ(done->at("completed_nodes_truncated"), true);
  EXPECT_EQ(done->at("completed_nodes_omitted"), 50);
  // The two members appear only beside a list that was cut. A client has to treat their absence as
  // "complete", not expect false or 0.
  EXPECT_FALSE(done->as_object().contains("failed_nodes_truncated"));
  EXPECT_FALSE(done->as_object().contains("failed_nodes_omitted"));

  ExecutionStatus failed;
  failed.execution_id = "e150";
  failed.state = "failed";
  failed.failed_nodes = nodes;
  // The count left out is worked out on insertion, from the full list handed in; the stored list
  // alone could no longer tell.
  ASSERT_TRUE(insert_execution(*handler_.executions, std::move(failed)));
  const auto seen = status("e150");
  ASSERT_TRUE(seen) << text_of(seen);
  EXPECT_EQ(seen->at("failed_nodes").as_array().size(), kMaxRecordedNodes);
  EXPECT_EQ(seen->at("failed_nodes_truncated"), true);
  EXPECT_EQ(seen->at("failed_nodes_omitted"), 50);
  EXPECT_FALSE(seen->as_object().contains("completed_nodes_truncated"));
}

// The single node of each graph has its own name, so the list of completed nodes tells which file
// was run.
TEST_F(GraphExecution, IdsWithDirectoriesAndTheRuntimeDirectoryFirst) {
  write_graph(handler_.graphs_dir, "signals/nest_x", log_graph("x", {"a"}));
  write_graph(handler_.graphs_dir, "both", log_graph("both", {"nucleus"}));
  write_graph(handler_.runtime_graphs_dir, "both", log_graph("both", {"runtime"}));
  // "both" exists in each directory, and the node "runtime" in the answer shows that the runtime
  // copy is preferred.
  for (const auto& [id, node] : std::vector<std::pair<std::string, std::string>>{
           {"signals/nest_x", "a"}, {"both", "runtime"}}) {
    const auto reply = execute(bj::object{{"graph_id", id}});
    ASSERT_TRUE(reply) << id << ": " << text_of(reply);
    finish_runs();
    const auto done = status(reply->at("execution_id").as_string());
    EXPECT_EQ(done->at("completed_nodes"), bj::array{bj::value(node)}) << id;
  }
}

// Covers requests that end before a run is made, from missing parameters to a file that cannot be
// parsed.
TEST_F(GraphExecution, RefusedRequests) {
  write_graph(handler_.graphs_dir, "broken", "[graph\n");
  const std::string not_found = "Graph 'nope' not found in nucleus (" +
                                handler_.graphs_dir.string() + ") or runtime (" +
                                handler_.runtime_graphs_dir.string() + ")";
  // All cases carry the code 0 at present; the column makes a refusal that starts to bring its own
  // RPC code show up as a difference.
  const struct {
    bj::value params;
    std::string error;
    int rpc_code;  // 0: answered as an internal error
  } cases[] = {
      {nullptr, "Missing parameters", 0},
      {bj::array{}, "Missing graph_id", 0},
      {bj::object{{"graph_id", 1}}, "Missing graph_id", 0},
      {bj::object{{"graph_id", "nope"}}, not_found, 0},
      {bj::object{{"graph_id", "../graphs/g"}},
       "Graph '../graphs/g' not found in nucleus (" + handler_.graphs_dir.string() +
           ") or runtime (" + handler_.runtime_graphs_dir.string() + ")",
       0},
      {bj::object{{"graph_id", "broken"}},
       "Failed to load graph from: " + (handler_.graphs_dir / "broken.toml").string(), 0},
      {bj::object{{"graph_id", "cross_gate_g_n"}, {"nodes", bj::array{}}},
       "Cross-gate graph 'cross_gate_g_n' must carry exactly one node", 0},
  };
  // The cross-gate case has no file on disk either, but is refused for its empty node list: such a
  // request brings its node along and is not looked up.
  for (const auto& c : cases) {
    const auto reply = execute(c.params);
    ASSERT_FALSE(reply) << bj::serialize(c.params) << " -> " << text_of(reply);
    const base::ErrorChain error = reply.error();
    EXPECT_EQ(error.message(), c.error) << bj::serialize(c.params);
    const auto& rpc = error.rpc_error();
    // An error without an RPC part is counted as 0, so that both kinds fit one comparison.
    EXPECT_EQ(rpc ? rpc->code : 0, c.rpc_code) << bj::serialize(c.params);
  }
  // Nothing refused leaves a record behind.
  EXPECT_TRUE(handler_.executions->read([](const auto& records) { return records.empty(); }));
}

// The lowercase word hands the request on to the pipeline method, which answers when it is done
// and leaves no execution to ask about.
TEST_F(GraphExecution, PipelineGraphsAreRunByThePipelineMethodAndRecordNothing) {
  write_graph(handler_.graphs_dir, "pipe", log_graph("pipe", {"a"}, "coordination = \"pipeline\""));
  // channel_capacity is passed along in the same request; it does not get in the way of the
  // handover.
  const auto reply = execute(bj::object{{"graph_id", "pipe"}, {"channel_capacity", 2}});
  ASSERT_TRUE(reply) << text_of(reply);
  // The pipeline's answer, not an execution id. Read as a deployment document the file has a
  // [graph] table and no stage of its own, so nothing flows.
  EXPECT_EQ(reply->at("graph_id"), "pipe");
  // A pipeline without stages succeeds with nothing taken in, which is no error.
  EXPECT_EQ(reply->at("items_in"), 0);
  EXPECT_EQ(reply->at("success"), true);
  EXPECT_TRUE(handler_.executions->read([](const auto& records) { return records.empty(); }));
}

// Counterpart of the test above: the word is matched exactly, so the capital P gives an ordinary
// run with an execution id.
TEST_F(GraphExecution, PipelineInAnyOtherCaseRunsLikeAnyGraph) {
  write_graph(handler_.graphs_dir, "p", log_graph("p", {"a"}, "coordination = \"Pipeline\""));
  const auto reply = execute(bj::object{{"graph_id", "p"}});
  ASSERT_TRUE(reply) << text_of(reply);
  finish_runs();
  EXPECT_EQ(status(reply->at("execution_id").as_string())->at("state"), "completed");
}

// A request that names the graph's file runs that file, wherever it lies, also when the graph
// is handed on to the pipeline method; the id then only names the run.
TEST_F(GraphExecution, AFileTheRequestNamesRunsWhereverItLies) {
  // Lies beside the graph directories and not in them, so a lookup by id could not find these
  // files.
  const fs::path outside = dir_.path() / "elsewhere";
  write_graph(outside, "plain", log_graph("plain", {"a"}));
  write_graph(outside, "pipe", log_graph("pipe", {"a"}, "coordination = \"pipeline\""));

  const auto plain =
      execute(bj::object{{"graph_id", "g"}, {"graph_path", (outside / "plain.toml").string()}});
  ASSERT_TRUE(plain) << text_of(plain);
  // The reply carries the requested id although the document calls itself "plain".
  EXPECT_EQ(plain->at("graph_id"), "g");
  finish_runs();
  EXPECT_EQ(status(plain->at("execution_id").as_string())->at("state"), "completed");

  const auto pipe =
      execute(bj::object{{"graph_id", "p"}, {"graph_path", (outside / "pipe.toml").string()}});
  ASSERT_TRUE(pipe) << text_of(pipe);
  EXPECT_EQ(pipe->at("success"), true);

  // A relative name, a number and an empty text are refused alike. None of them is taken as
  // absent, which would fall back to looking up the graph id.
  for (const bj::value& path : {bj::value("plain.toml"), bj::value(5), bj::value("")}) {
    const auto refused = execute(bj::object{{"graph_id", "plain"}, {"graph_path", path}});
    ASSERT_FALSE(refused) << bj::serialize(path);
    EXPECT_EQ(refused.error().message(), "graph_path must be an absolute path");
  }
  // An absolute path without a file gets the loading error and not the "not found in nucleus or
  // runtime" one, since no directory was searched.
  const auto missing =
      execute(bj::object{{"graph_id", "g"}, {"graph_path", (outside / "none.toml").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to load graph from: " + (outside / "none.toml").string());
}

// Such a request carries its single node and is answered with that node's own result, so there is
// no execution id and no finish_runs().
TEST_F(GraphExecution, CrossGateNodeAnswersItsOutputOrItsError) {
  // Builds a list of one node. An empty `params` stays an empty object, which is how the failing
  // case below leaves out its path.
  const auto node = [](std::string_view operation, bj::object params) {
    return bj::array{bj::object{{"capabilities", bj::array{}},
                                {"depends_on", bj::array{}},
                                {"id", "n"},
                                {"operation", {{"name", operation}, {"params", params}}}}};
  };
  const auto ok = execute(
      bj::object{{"graph_id", "cross_gate_g2_n"}, {"nodes", node("log.info", {{"message", "m"}})}});
  // The output is the bare object of the operation, compared as text and so including the order of
  // its members.
  EXPECT_EQ(text_of(ok), bj::serialize(bj::object{{"level", "info"}, {"message", "m"}}));

  const auto failed = execute(
      bj::object{{"graph_id", "cross_gate_g2_n"}, {"nodes", node("filesystem.check_exists", {})}});
  // A failing node fails the request itself; the message puts the node's id before the operation's
  // own words.
  ASSERT_FALSE(failed) << text_of(failed);
  EXPECT_EQ(failed.error().message(),
            "Node execution failed: n: filesystem.check_exists requires 'path' config");
  // Run within the request: nothing is left in the registry.
  EXPECT_TRUE(handler_.executions->read([](const auto& records) { return records.empty(); }));
}

// A status request accepts session ids as well as execution ids, and gives a session a shorter
// answer of its own.
TEST_F(GraphExecution, StatusOfUnknownIdsAndOfSessions) {
  handler_.sessions->write([](auto& sessions) {
    // The place of the sender is null, because a status asks for the state and sends nothing. A
    // test that pauses or stops this session would need a real one.
    sessions["s-1"] = ContinuousSession{"loop", "2026-01-01T00:00:00+00:00", nullptr,
                                        [] { return SessionState::Paused; }};
  });
  // The state is lowercase here, while the listing of the tick status writes "Paused".
  EXPECT_EQ(text_of(status("s-1")),
            bj::serialize(bj::object{{"continuous", true},
                                     {"execution_id", "s-1"},
                                     {"graph_id", "loop"},
                                     {"started_at", "2026-01-01T00:00:00+00:00"},
                                     {"state", "paused"}}));
  EXPECT_EQ(text_of(status("x")), "Execution not found: x");
  for (const bj::value& params :
       {bj::value(nullptr), bj::value(bj::object{}), bj::value(bj::object{{"execution_id", 3}})}) {
    const auto reply = test_support::run(io_, handle_graph_status(handler_, params));
    // Null means no parameters at all; an object without the id, or with a number for it, lacks
    // the id.
    EXPECT_EQ(text_of(reply), params.is_null() ? "Missing parameters" : "Missing execution_id");
  }
}

// Shows what a full registry gives up for a new record: a finished one, the oldest first, and
// never one that is running.
TEST(ExecutionRegistryBound, FullRegistryDropsTheOldestFinishedRecord) {
  // Fills a registry to its limit with records e0, e1 and so on, whose sequence equals their
  // number. Those listed are marked completed, and the others keep the state a new record starts
  // with.
  const auto full_registry = [](std::vector<std::size_t> finished) {
    auto registry = std::make_shared<ExecutionRegistry>();
    for (std::size_t i = 0; i < kMaxExecutions; ++i) {
      ExecutionStatus status;
      status.execution_id = "e" + std::to_string(i);
      status.sequence = i;
      for (std::size_t done : finished) {
        if (done == i) status.state = "completed";
      }
      // An EXPECT and not an ASSERT, because the lambda returns a value and an ASSERT needs a
      // function returning void.
      EXPECT_TRUE(insert_execution(*registry, std::move(status)));
    }
    return registry;
  };
  const auto add = [](ExecutionRegistry& registry, std::string id) {
    ExecutionStatus status;
    status.execution_id = std::move(id);
    // Higher than any sequence in the filled registry, so the new record is the youngest.
    status.sequence = kMaxExecutions + 1;
    return insert_execution(registry, std::move(status));
  };
  const auto has = [](ExecutionRegistry& registry, const std::string& id) {
    return registry.read([&](const auto& records) { return records.contains(id); });
  };

  // Without a finished record there is nothing to drop, so the insert has to be refused.
  auto running = full_registry({});
  const auto refused = add(*running, "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Too many graph executions running");
  EXPECT_TRUE(add(*running, "e5"));  // the same id replaces its record; nothing goes

  // The finished ones are listed out of order, so neither the first listed nor the last is the
  // right one to go. Of the sequences 700, 20 and 999 the lowest is 20, so e20 makes room.
  auto some_done = full_registry({700, 20, 999});
  EXPECT_TRUE(add(*some_done, "new"));
  EXPECT_FALSE(has(*some_done, "e20"));
  EXPECT_TRUE(has(*some_done, "e700"));
  EXPECT_TRUE(has(*some_done, "e0"));  // running records stay, however old
}

// Checks how the provider map is read from a registry file, and that anything unusable in it adds
// nothing instead of failing.
TEST(CapabilityProviderMap, DomainsInKeyOrderAndOnlyNamedProviders) {
  test_support::TempDir dir;
  // In the first text domains.b stands before domains.a, but domains are taken in key order: a
  // sets "shared" to "early", then b overwrites it with "late". The number 3 among the
  // capabilities is skipped. In the second text "*", an empty name, a missing provider and a
  // capability list that is a string each leave their domain out.
  const struct {
    std::string toml;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {R"([domains.b]
provider = "late"
capabilities = ["shared", "b.one"]
[domains.a]
provider = "early"
capabilities = ["shared", 3, "a.one"]
)",
       {{"a.one", "early"}, {"b.one", "late"}, {"shared", "late"}}},
      {R"([domains.any]
provider = "*"
capabilities = ["x"]
[domains.empty]
provider = ""
capabilities = ["y"]
[domains.none]
capabilities = ["z"]
[domains.list]
provider = "p"
capabilities = "not a list"
)",
       {}},
      {"[translations]\n", {}},
      {"not toml [", {}},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "registry.toml";
    // Every case rewrites the same file, and the temporary stream is closed before the next line
    // loads it.
    std::ofstream(file, std::ios::trunc) << c.toml;
    EXPECT_EQ(load_capability_provider_map(file.string()), c.expected) << c.toml;
  }
  // A file that does not exist gives an empty map, the same as one that cannot be parsed.
  EXPECT_TRUE(load_capability_provider_map((dir.path() / "missing.toml").string()).empty());
}

// Each name in the maps appears where two sources compete or where one has to fill a gap, so the
// result shows the order of precedence.
TEST(ExecutionEnvironment, RequestOverridesAndTheRestOnlyFills) {
  // The arguments are the family, the graph's variables, the request's, and a last map that may
  // only add. "A" is in all three maps and comes out as "request"; "B" is only in the last and is
  // taken from there.
  const auto env = build_execution_env("fam", {{"FAMILY_ID", "graph"}, {"A", "graph"}},
                                       {{"UID", "7"}, {"A", "request"}},
                                       {{"A", "signal"}, {"JWT_SECRET", "s"}, {"B", "signal"}});
  // The family given as an argument prevails over the graph's own FAMILY_ID.
  EXPECT_EQ(env.at("FAMILY_ID"), "fam");
  EXPECT_EQ(env.at("UID"), "7");
  EXPECT_EQ(env.at("A"), "request");
  EXPECT_EQ(env.at("B"), "signal");
  // The last map's value for this name is not passed on. at() throws for a missing name, so the
  // line also requires the variable to be present with some other value.
  EXPECT_NE(env.at("JWT_SECRET"), "s");
  // None of the maps names this variable, so the builder has to supply it.
  EXPECT_FALSE(env.at("SOCKET_DIR").empty());
}

}  // namespace
}  // namespace halvex::graph_handlers
