// Graph runs end to end on small graphs: phases, the bound on running nodes, statuses and
// outputs, optional nodes, checkpoints, metrics records and the kinds the dispatcher hands on.

#include "graph/neural_executor/executor.hpp"
#include "graph/neural_executor/dispatch.hpp"
#include "graph/neural_executor/node_params.hpp"

#include "base/log_targets.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using neural_graph::Graph;
using neural_graph::GraphNode;
using test_logs::LogCapture;

// No operation is set, so the node's kind follows from its action. The defaults give a node
// without dependencies, which belongs to the first phase, and an empty config.
GraphNode node(std::string id, std::string action, std::vector<std::string> depends_on = {},
               bj::object config = {}) {
  GraphNode out;
  out.id = std::move(id);
  out.action = std::move(action);
  out.depends_on = std::move(depends_on);
  out.config = std::move(config);
  return out;
}

// The id "g" is what reports and metrics records are compared with. Rollback is off unless a test
// asks for it, so a failing graph normally just stops.
Graph graph_of(std::vector<GraphNode> nodes, bool rollback_on_failure = false) {
  Graph graph;
  graph.id = "g";
  graph.nodes = std::move(nodes);
  graph.config.rollback_on_failure = rollback_on_failure;
  return graph;
}

// The default environment names a family id, which keeps the runs independent of what the process
// environment holds.
NeuralExecutor executor_for(Graph graph, ExecutionContext::Env env = {{"FAMILY_ID", "f1"}}) {
  return NeuralExecutor::make(std::move(graph), std::move(env));
}

// Separates two kinds of failure: a run that yields no report at all throws here and fails the
// test, while a failed phase comes back as a report with success false. Tests that expect the
// first kind call execute themselves.
ExecutionReport run(const NeuralExecutor& executor) {
  asio::io_context io;
  auto report = test_support::run(io, executor.execute());
  if (!report) throw std::runtime_error(report.error().full());
  return std::move(*report);
}

// The statuses come out sorted by node id, not in graph or completion order, so expected texts
// list them alphabetically.
std::string status_json(const ExecutionContext& context) {
  return bj::serialize(to_json_value(context.node_statuses()));
}

// A vantle starter that only waits a little and counts how many starts overlap.
struct SlowStarts {
  int running = 0;
  int most = 0;
  std::vector<std::string> started;

  // The returned function keeps a pointer to this object, so the object has to outlive every run
  // that uses the starter.
  VantleStarter starter() {
    return [this](const GraphNode& node,
                  ExecutionContext) -> asio::awaitable<base::Result<bj::value>> {
      // Added before the delay is worked out, so the size already counts this node: the first
      // waits 40 - 5 * 1 = 35 ms, the second 30, the third 25.
      started.push_back(node.id);
      // Counted before the wait and taken back after it, so the peak covers the time in which a
      // node is suspended.
      most = std::max(most, ++running);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      // Later nodes finish first, so collection order and completion order differ.
      pause.expires_after(std::chrono::milliseconds(40 - 5 * static_cast<int>(started.size())));
      // Suspending here lets the executor start further nodes. Without it each start would finish
      // at once and no overlap could be seen.
      co_await pause.async_wait(asio::use_awaitable);
      --running;
      co_return bj::object{{"vantle", node.id}};
    };
  }
};

// Each case compares the whole outcome: the phases run, the nodes on either side and the error. A
// node sits in the phase after the last one it depends on, so a graph without nodes has no phases
// and still succeeds.
TEST(GraphRunTest, ReportsPhasesNodesAndErrors) {
  struct Case {
    const char* name;
    Graph graph;
    bool success;
    std::size_t phases;
    std::vector<std::string> completed;
    std::vector<std::string> failed;
    const char* error;  // nullptr: none
  };
  // A verification node fails in these graphs because SOCKET_DIR is not set. The fallback "skip"
  // makes this one optional, which turns its failure into a completion.
  GraphNode optional_node = node("opt", "verification");
  optional_node.fallback = "skip";
  // In the third case a and v share phase 1. The failure of v does not undo a, which stays
  // completed, but b is in phase 2 and appears in neither list because the run stops first.
  const Case cases[] = {
      {"empty graph", graph_of({}), true, 0, {}, {}, nullptr},
      {"two phases",
       graph_of({node("a", "info"), node("b", "report.deployment_success", {"a"})}),
       true,
       2,
       {"a", "b"},
       {},
       nullptr},
      {"failed first phase stops the run",
       graph_of({node("a", "info"), node("v", "verification"), node("b", "info", {"a"})}),
       false,
       1,
       {"a"},
       {"v"},
       "Phase 1 failed: 1 nodes failed"},
      {"optional node failing is completed",
       graph_of({optional_node, node("b", "info", {"opt"})}),
       true,
       2,
       {"opt", "b"},
       {},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto executor = executor_for(c.graph);
    const auto report = run(executor);
    EXPECT_EQ(report.graph_id, "g");
    EXPECT_EQ(report.success, c.success);
    EXPECT_EQ(report.phases.size(), c.phases);
    EXPECT_EQ(report.completed_nodes, c.completed);
    std::vector<std::string> failed;
    for (const auto& f : report.failed_nodes) failed.push_back(f.node_id);
    EXPECT_EQ(failed, c.failed);
    // A missing error is compared as an empty text on both sides, which lets one line serve
    // failing and succeeding cases.
    EXPECT_EQ(report.error.value_or(""), c.error ? c.error : "");
    EXPECT_FALSE(report.genetics_advisory);
  }
}

// Four nodes without dependencies share one phase: one succeeds, one is optional and fails, two
// fail outright. The test follows each outcome into the statuses, the outputs, the report and the
// log.
TEST(GraphRunTest, StatusesOutputsAndTheFailureLines) {
  // The phase and the run as a whole log under separate targets, so each needs its own capture.
  LogCapture phase{std::string(base::log_targets::kNeuralExecutorPhase)};
  LogCapture run_log{std::string(base::log_targets::kNeuralExecutor)};
  GraphNode optional_node = node("opt", "verification");
  optional_node.fallback = "skip";
  const auto executor =
      executor_for(graph_of({node("a", "info", {}, {{"message", "hi ${FAMILY_ID}"}}),
                             node("v", "verification"), optional_node, node("w", "verification")}));
  const auto report = run(executor);
  // The message shows that ${FAMILY_ID} was filled in from the graph's environment: "hi
  // ${FAMILY_ID}" becomes "hi f1".
  EXPECT_EQ(
      status_json(executor.context),
      R"({"a":{"Completed":{"level":"info","message":"hi f1"}},)"
      R"("opt":{"Completed":{"skipped":true}},)"
      R"("v":{"Failed":"Node execution failed: v"},"w":{"Failed":"Node execution failed: w"}})");
  const auto outputs = executor.context.outputs();
  // A failed node has a status but no output. The skipped optional node has both, so nodes that
  // depend on it find a value.
  EXPECT_EQ(outputs.count("v"), 0u);
  EXPECT_EQ(bj::serialize(outputs.at("opt")), R"({"skipped":true})");
  // Three nodes failed to run, but the optional one is not counted, which is also why the log line
  // says 2.
  ASSERT_EQ(report.failed_nodes.size(), 2u);
  EXPECT_EQ(report.failed_nodes[0].error, "Node execution failed: v");
  // The reason is shown once, in the phase's failure lines, in the order the nodes started.
  EXPECT_TRUE(phase.has(spdlog::level::err, "❌ 2 nodes failed in this phase:"));
  EXPECT_TRUE(
      phase.has(spdlog::level::err, "   • v: Node execution failed: v: SOCKET_DIR not set"));
  EXPECT_TRUE(phase.has(spdlog::level::debug,
                        "Optional node opt failed, skipping: Node execution failed: opt"));
  EXPECT_TRUE(run_log.has(spdlog::level::info, "   Execution plan: 1 phases"));
  EXPECT_TRUE(run_log.has(spdlog::level::info, "📍 Phase 1/1: 4 nodes"));
  EXPECT_FALSE(run_log.has(spdlog::level::warn, "🔄 Rolling back deployment..."));
}

// With a and b waiting for each other, neither can be placed in a first phase. Planning fails, and
// execute returns an error instead of a report, so the run helper, which would throw, is not used.
TEST(GraphRunTest, ACycleFailsTheRunBeforeAnyPhase) {
  LogCapture run_log{std::string(base::log_targets::kNeuralExecutor)};
  const auto executor =
      executor_for(graph_of({node("a", "info", {"b"}), node("b", "info", {"a"})}));
  asio::io_context io;
  const auto report = test_support::run(io, executor.execute());
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "Graph contains cycles or unreachable nodes");
  // The lines that tell how an execution went contain "Graph execution"; none may appear for a run
  // that never began.
  for (const auto& line : run_log.lines()) {
    EXPECT_EQ(line.message.find("Graph execution"), std::string::npos) << line.message;
  }
}

TEST(GraphRunTest, AFailedPhaseRollsBackOnceWhenTheGraphAsks) {
  LogCapture run_log{std::string(base::log_targets::kNeuralExecutor)};
  // The second argument turns rollback on; the one node in the graph fails, so its first phase
  // triggers it.
  const auto executor = executor_for(graph_of({node("v", "verification")}, true));
  const auto report = run(executor);
  EXPECT_FALSE(report.success);
  const auto lines = run_log.lines();
  // Matches the whole message, so the count is of rollback announcements alone.
  const auto rolling = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.message == "🔄 Rolling back deployment...";
  });
  EXPECT_EQ(rolling, 1);
  // Gives the position of the first line with this prefix. Comparing two positions compares the
  // order in which the lines were logged.
  const auto at = [&](std::string_view prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const auto& l) { return l.message.starts_with(prefix); });
  };
  EXPECT_LT(at("🔄 Rolling back deployment..."), at("❌ Graph execution failed: "));
}

// Declaring a tier is what brings the advisory, even when the tier is none; graphs that leave it
// unset get no advisory. It reports that nothing was verified and does not affect success.
TEST(GraphRunTest, GeneticsTierGivesAnAdvisoryAndTheRunGoesOn) {
  auto graph = graph_of({node("a", "info")});
  graph.genetics_tier = graph_documents::GeneticsTier::none;
  const auto report = run(executor_for(std::move(graph)));
  EXPECT_TRUE(report.success);
  ASSERT_TRUE(report.genetics_advisory);
  EXPECT_EQ(report.genetics_advisory->required_tier, "none");
  EXPECT_FALSE(report.genetics_advisory->verified);
  EXPECT_EQ(report.genetics_advisory->message,
            "Graph declares genetics_tier 'none'; family infrastructure was not verified against "
            "Ferrox (pending genetics.tier_available). Deployment continues with this advisory.");
}

// Five nodes that could all run at once meet a limit of three. The starter records how many
// overlap, and its shrinking delays make nodes finish in an order other than the one they started
// in.
TEST(PhaseTest, AtMostThreeNodesRunAtOnceAndResultsKeepTheirOrder) {
  SlowStarts starts;
  std::vector<GraphNode> nodes;
  for (const char* id : {"n1", "n2", "n3", "n4", "n5"}) nodes.push_back(node(id, "launch"));
  auto graph = graph_of(std::move(nodes));
  graph.config.max_parallelism = 100;  // the graph's own setting changes nothing
  auto executor = executor_for(std::move(graph));
  // The starter is set on the executor's own context before the run, which hands it to the nodes
  // that start something.
  executor.context.set_vantle_starter(starts.starter());
  const auto report = run(executor);
  EXPECT_TRUE(report.success);
  // Equality checks both sides of the bound: more than three would exceed it, and fewer would mean
  // the nodes were not run side by side.
  EXPECT_EQ(starts.most, 3);
  EXPECT_EQ(starts.started, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
  // The third node waits 25 ms and the first 35, so the third is done earlier, yet the report
  // keeps the order in which they were started.
  EXPECT_EQ(report.completed_nodes, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
  EXPECT_EQ(bj::serialize(executor.context.outputs().at("n4")), R"({"vantle":"n4"})");
}

// A handler that returns an error is a failed node; one that throws ends the whole run. The error
// then names the task and the exception's text in place of the "Phase 1 failed" line.
TEST(PhaseTest, ANodeTaskThatThrowsEndsThePhaseLikeOneThatCouldNotBeJoined) {
  auto executor =
      executor_for(graph_of({node("a", "info"), node("s", "launch"), node("b", "info", {"a"})}));
  executor.context.set_vantle_starter(
      [](const GraphNode&, ExecutionContext) -> asio::awaitable<base::Result<bj::value>> {
        throw std::runtime_error("boom");
        // Never reached, but needed: a co_return in the body is what makes this lambda a
        // coroutine. Without it the exception would be thrown by the call itself and not while the
        // result is awaited.
        co_return bj::value();
      });
  const auto report = run(executor);
  EXPECT_FALSE(report.success);
  EXPECT_EQ(report.error.value_or(""), "Node task s ended abnormally: boom");
  // The phase did not come to a result, so it is not listed, although node a was in it too.
  EXPECT_TRUE(report.phases.empty());
  // Node b belongs to the second phase and was never started, so it has no status entry at all.
  EXPECT_EQ(executor.context.node_statuses().count("b"), 0u);
}

// The graph falls into three phases: a and opt, then b, then c. The checkpoint goes to the same
// file name each time, so after the run the file holds the state from before the last phase.
TEST(PhaseTest, ACheckpointIsWrittenBeforeEachPhase) {
  test_support::TempDir dir;
  LogCapture run_log{std::string(base::log_targets::kNeuralExecutor)};
  GraphNode optional_node = node("opt", "verification");
  optional_node.fallback = "skip";
  auto executor = executor_for(graph_of(
      {node("a", "info"), optional_node, node("b", "info", {"a"}), node("c", "info", {"b"})}));
  // The "state" directory does not exist yet; writing the first checkpoint has to create it.
  executor.context.set_checkpoint_dir(dir.path() / "state");
  EXPECT_TRUE(run(executor).success);
  for (const char* line : {"💾 Checkpoint saved before phase 1 (execution_state.json)",
                           "💾 Checkpoint saved before phase 2 (execution_state.json)",
                           "💾 Checkpoint saved before phase 3 (execution_state.json)"}) {
    EXPECT_TRUE(run_log.has(spdlog::level::info, line)) << line;
  }
  // The last one was written before phase 3: c has no status in it.
  std::ifstream in(dir.path() / "state" / "execution_state.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto saved = bj::parse(text.str());
  // The raw strings use the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote, in "(no message)", which would end a plain raw string early.
  EXPECT_EQ(bj::serialize(saved.at("statuses")),
            R"j({"a":{"Completed":{"level":"info","message":"(no message)"}},)j"
            R"j("b":{"Completed":{"level":"info","message":"(no message)"}},)j"
            R"j("opt":{"Completed":{"skipped":true}}})j");
  EXPECT_EQ(saved.at("family_id"), "f1");
}

// The checkpoint comes before the nodes of its phase, so when it fails the phase must not begin.
// The run still ends with a report.
TEST(PhaseTest, ACheckpointThatCannotBeWrittenStartsNoNode) {
  test_support::TempDir dir;
  // A regular file stands where the checkpoint directory should be, so neither the directory nor a
  // file in it can be made.
  const auto blocker = dir.path() / "file";
  // The stream is a temporary and closes at the end of this statement, so the file is on disk
  // before the run begins.
  std::ofstream(blocker) << "x";
  auto executor = executor_for(graph_of({node("a", "info")}));
  executor.context.set_checkpoint_dir(blocker);
  const auto report = run(executor);
  EXPECT_FALSE(report.success);
  EXPECT_TRUE(report.phases.empty());
  // An empty status map is the proof that no node was started, not even marked as running.
  EXPECT_TRUE(executor.context.node_statuses().empty());
}

// Keeps what it is given in call order, so tests can check both content and sequence. Durations
// and the extra map are dropped, since they vary from run to run or are not looked at here.
struct RecordingMetrics : MetricsRecorder {
  struct NodeRecord {
    std::string graph, node;
    std::uint64_t phase_started_ms;
    bool success;
  };
  std::vector<std::pair<std::string, bool>> runs;
  std::vector<NodeRecord> nodes;
  // When set, both methods fail before they store anything, which imitates a store that cannot be
  // written.
  bool refuse = false;

  base::Result<void> record_execution(std::string_view graph_name, std::uint64_t, bool success,
                                      const std::map<std::string, std::string>&) override {
    if (refuse) return base::ErrorChain::because("Failed to insert execution record");
    runs.emplace_back(std::string(graph_name), success);
    return {};
  }
  base::Result<void> record_node_execution(std::string_view graph_name, std::string_view node_id,
                                           std::uint64_t phase_started_ms, std::uint64_t,
                                           bool success) override {
    if (refuse) return base::ErrorChain::because("Failed to insert node execution record");
    nodes.push_back({std::string(graph_name), std::string(node_id), phase_started_ms, success});
    return {};
  }
};

// A run leaves one record for the graph and one for each node that ran, here three, in the order
// the nodes were started: a, opt, b.
TEST(MetricsTest, RecordsFiledUnderTheNamespacedGraphName) {
  GraphNode optional_node = node("opt", "verification");
  optional_node.fallback = "skip";
  auto metrics = std::make_shared<RecordingMetrics>();
  auto executor =
      executor_for(graph_of({node("a", "info"), optional_node, node("b", "info", {"a"})}));
  executor.metrics = metrics;
  // The namespace is put before the graph id with a colon, so "ns" and "g" are filed as "ns:g".
  executor.metrics_namespace = "ns";
  EXPECT_TRUE(run(executor).success);
  ASSERT_EQ(metrics->runs.size(), 1u);
  EXPECT_EQ(metrics->runs[0], (std::pair<std::string, bool>{"ns:g", true}));
  ASSERT_EQ(metrics->nodes.size(), 3u);
  EXPECT_EQ(metrics->nodes[0].graph, "ns:g");
  EXPECT_EQ(metrics->nodes[0].node, "a");
  EXPECT_TRUE(metrics->nodes[0].success);
  EXPECT_EQ(metrics->nodes[1].node, "opt");
  EXPECT_FALSE(metrics->nodes[1].success);  // skipped, but it did fail
  // The time is that of the phase, so a and opt, which share phase 1, carry the same value.
  EXPECT_EQ(metrics->nodes[0].phase_started_ms, metrics->nodes[1].phase_started_ms);
  // Less or equal, because the two phases can begin within the same millisecond.
  EXPECT_LE(metrics->nodes[0].phase_started_ms, metrics->nodes[2].phase_started_ms);
}

// Recording is secondary to the run: both kinds of record are refused, the graph still succeeds,
// and each refusal shows up as a warning under the target of the part that tried to record.
TEST(MetricsTest, ARefusingStoreChangesNothingButAWarning) {
  LogCapture run_log{std::string(base::log_targets::kNeuralExecutor)};
  LogCapture phase{std::string(base::log_targets::kNeuralExecutorPhase)};
  auto metrics = std::make_shared<RecordingMetrics>();
  metrics->refuse = true;
  auto executor = executor_for(graph_of({node("a", "info")}));
  executor.metrics = metrics;
  EXPECT_TRUE(run(executor).success);
  EXPECT_TRUE(run_log.has(spdlog::level::warn,
                          "Failed to record graph metrics: Failed to insert execution record"));
  EXPECT_TRUE(
      phase.has(spdlog::level::warn,
                "Failed to record node metrics for a: Failed to insert node execution record"));
}

// The operation's name wins over the action, and the action over the type; with none of them the
// kind is "unknown". An action is also translated: "call" becomes "capability_call" and "info"
// becomes "log.info", while "call" given as a type stays as it is.
TEST(DispatchTest, KindComesFromOperationThenActionThenType) {
  struct Case {
    std::optional<std::string> operation, action, node_type;
    const char* kind;
  };
  const Case cases[] = {
      {"log", "info", "x", "log"},
      {std::nullopt, "call", "x", "capability_call"},
      {std::nullopt, "info", "report", "log.info"},
      {std::nullopt, std::nullopt, "call", "call"},
      {std::nullopt, std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    GraphNode n;
    // The operation is created only when the case has one, since its mere presence would put its
    // name ahead of the action.
    if (c.operation) {
      n.operation.emplace();
      n.operation->name = *c.operation;
    }
    n.action = c.action;
    n.node_type = c.node_type;
    EXPECT_EQ(node_kind(n), c.kind);
  }
}

// Runs a single node without an executor, so there are no phases, statuses or optional handling in
// between, and the handler's own result or error is what the test sees.
base::Result<bj::value> dispatch(const GraphNode& n,
                                 ExecutionContext::Env env = {{"FAMILY_ID", "f1"}}) {
  // The registry reads the environment first because the next statement moves it into the context
  // and leaves nothing to read.
  auto gates = std::make_shared<const capability_call::GateRegistry>(
      capability_call::GateRegistry::from_graph_env(env));
  auto context = ExecutionContext::make(std::move(env));
  asio::io_context io;
  return test_support::run(
      io, execute_node(n, context, gates, std::make_shared<const ProviderOverrides>()));
}

// The environment holds just a family id, so no gate is registered and the error lists "Known
// gates: []". Each case has either an output or an error, never both.
TEST(DispatchTest, WhereANodeRunsAndWhatUnknownKindsDo) {
  struct Case {
    const char* name;
    const char* gate;  // nullptr: none
    const char* node_type;
    std::vector<std::string> capabilities;
    const char* output;  // nullptr: fails with `error`
    const char* error;
  };
  // An unknown kind is skipped quietly unless the node names a capability, since then work was
  // asked for that cannot be done. An empty capability name counts as none.
  const Case cases[] = {
      {"unknown kind is skipped", nullptr, "x", {}, R"({"skipped":true})", nullptr},
      {"empty capability does not count", nullptr, "x", {""}, R"({"skipped":true})", nullptr},
      {"unknown kind naming a capability",
       nullptr,
       "x",
       {"ai"},
       nullptr,
       "Node execution failed: n"},
      {"local gate", "local", "x", {}, R"({"skipped":true})", nullptr},
      {"auto without requirements runs here", "auto", "x", {}, R"({"skipped":true})", nullptr},
      {"unregistered gate",
       "far",
       "x",
       {},
       nullptr,
       "Node 'n' targets gate 'far' but it is not registered. Register it via [graph.env] (e.g. "
       "far = \"tcp://host:port\") or use gate = \"local\" for explicit local execution. Known "
       "gates: []"},
      {"gate names are exact",
       "LOCAL",
       "x",
       {},
       nullptr,
       "Node 'n' targets gate 'LOCAL' but it is not registered. Register it via [graph.env] "
       "(e.g. LOCAL = \"tcp://host:port\") or use gate = \"local\" for explicit local execution. "
       "Known gates: []"},
      {"a handler that fails", nullptr, "rpc_call", {}, nullptr, "Node execution failed: n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphNode n;
    n.id = "n";
    n.node_type = c.node_type;
    n.capabilities = c.capabilities;
    // A case without a gate leaves the field unset, which is not the same as setting an empty
    // name.
    if (c.gate) n.gate = c.gate;
    const auto result = dispatch(n);
    if (c.output) {
      ASSERT_TRUE(result) << result.error().full();
      EXPECT_EQ(bj::serialize(*result), c.output);
    } else {
      ASSERT_FALSE(result);
      // Only the outermost message is compared; the handler's own reason lies further down the
      // chain.
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(DispatchTest, RegisteredRemoteGatesAreNamedInTheErrors) {
  GraphNode n;
  n.id = "n";
  // This kind would succeed if it ran here. The failure therefore shows that a registered gate
  // sends the node away and that there is no quiet return to local execution.
  n.node_type = "log.info";
  n.gate = "near";
  const auto known = dispatch(
      n, {{"FAMILY_ID", "f1"}, {"near", "tcp://127.0.0.1:1"}, {"west", "tcp://127.0.0.1:2"}});
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().message(), "Cross-gate execution failed for node 'n' on gate 'near'");
  n.gate = "far";
  // The same environment with a name it does not contain: the node fails on the lookup, and the
  // message offers the names that would have worked.
  const auto unknown = dispatch(
      n, {{"FAMILY_ID", "f1"}, {"near", "tcp://127.0.0.1:1"}, {"west", "tcp://127.0.0.1:2"}});
  ASSERT_FALSE(unknown);
  // FAMILY_ID is in the environment too but is not offered as a gate, so the list holds the two
  // endpoint entries alone.
  EXPECT_TRUE(unknown.error().message().ends_with(R"(Known gates: ["near", "west"])"))
      << unknown.error().message();
}

// Whatever a node's handler answers, a secret that the node's parameters filled in comes out of
// the node only as "***": in its output and status, in the checkpoint file and in its error, for
// every kind (a starter plays a kind whose vantle echoes what it was given). What the handler
// was given keeps the secret; a secret the node did not fill in is not the node's to mask.
TEST(DispatchTest, ASecretFilledIntoANodeComesOutOfItOnlyMasked) {
  test_support::TempDir dir;
  // Collects what the starter saw, before any masking, to show that the handler works with the
  // real values.
  std::vector<std::string> given;
  const auto echo_starter =
      [&given](const GraphNode& n,
               ExecutionContext context) -> asio::awaitable<base::Result<bj::value>> {
    // The starter fills in the parameters itself from the context's environment, as a handler
    // does, so the echoed value contains the secrets.
    const bj::value filled =
        expand_template_vars_in_json(bj::value(n.operation->params), context.env());
    given.push_back(bj::serialize(filled));
    // This id takes the failing path and puts the secret in two places, the error's message and
    // the message of the attached RPC error, each of which must be masked.
    if (n.id == "refuse") {
      co_return std::move(base::ErrorChain::because("bad " + bj::serialize(filled)))
          .with_rpc_error(-32602, "bad path " + std::string(filled.at("path").as_string()))
          .context("vantle refused");
    }
    co_return filled;
  };
  const auto start_node = [](std::string id, const char* params,
                             std::vector<std::string> depends_on = {}) {
    GraphNode n = node(std::move(id), "start", std::move(depends_on));
    n.operation = neural_graph::Operation{"start", std::nullopt, bj::parse(params).as_object(), {}};
    return n;
  };
  // A_NOTE comes before JWT_SECRET: the secret reaches the text through it.
  auto executor = executor_for(
      graph_of({start_node("echo", R"({"path":"/x/${JWT_SECRET}","$API_TOKEN":["$A_NOTE"],)"
                                   R"("other":"other-value"})"),
                start_node("refuse", R"({"path":"/y/$JWT_SECRET"})", {"echo"})}),
      {{"FAMILY_ID", "f1"},
       {"A_NOTE", "${JWT_SECRET}"},
       {"API_TOKEN", "tok-2"},
       {"JWT_SECRET", "jwt-1"},
       {"OTHER_KEY", "other-value"}});
  executor.context.set_vantle_starter(echo_starter);
  executor.context.set_checkpoint_dir(dir.path() / "state");
  const ExecutionReport report = run(executor);

  // Traced for the first node: "$A_NOTE" becomes "${JWT_SECRET}" and that becomes "jwt-1", while
  // "$API_TOKEN", used as a member name, becomes "tok-2".
  EXPECT_EQ(given, (std::vector<std::string>{
                       R"({"path":"/x/jwt-1","tok-2":["jwt-1"],"other":"other-value"})",
                       R"({"path":"/y/jwt-1"})"}));
  // Masking replaces the secret inside a longer text and also in member names. "other-value"
  // equals the value of OTHER_KEY but was written out in the parameters, so it stays.
  EXPECT_EQ(executor.context.output_of("echo"),
            bj::parse(R"({"path":"/x/***","***":["***"],"other":"other-value"})"));
  // The status of the failed node holds just the outer message, so nothing of the vantle's text
  // reaches it.
  EXPECT_EQ(bj::serialize(to_json_value(executor.context.node_statuses())),
            R"({"echo":{"Completed":{"path":"/x/***","***":["***"],"other":"other-value"}},)"
            R"("refuse":{"Failed":"Node execution failed: refuse"}})");
  ASSERT_EQ(report.failed_nodes.size(), 1u);
  // The detail joins the chain from the outside in: the node, the context added by the starter,
  // then the reason with the secret masked.
  EXPECT_EQ(report.failed_nodes.front().detail,
            R"(Node execution failed: refuse: vantle refused: bad {"path":"/y/***"})");
  // Written before the second phase, with the first phase's output in it.
  std::ifstream in(dir.path() / "state" / "execution_state.json");
  std::stringstream checkpoint;
  checkpoint << in.rdbuf();
  // Finding the masked text first shows that the file really holds the node's output; the absence
  // of the secrets would prove nothing about an empty file.
  EXPECT_NE(checkpoint.str().find("/x/***"), std::string::npos) << checkpoint.str();
  for (const char* secret : {"jwt-1", "tok-2"}) {
    EXPECT_EQ(checkpoint.str().find(secret), std::string::npos) << checkpoint.str();
  }

  // A vantle's error travels on with its code; its message is masked as well.
  GraphNode refuse = start_node("refuse", R"({"path":"${JWT_SECRET}"})");
  // The report carries errors as text, so the node is executed directly here to get at the error
  // object and its RPC code. The node names no gate, and the registry passed is null.
  auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}, {"JWT_SECRET", "jwt-1"}});
  context.set_vantle_starter(echo_starter);
  asio::io_context io;
  const auto refused = test_support::run(
      io, execute_node(refuse, context, nullptr, std::make_shared<const ProviderOverrides>()));
  ASSERT_FALSE(refused);
  // The code -32602 is passed on unchanged; in the message "bad path jwt-1" becomes "bad path
  // ***".
  EXPECT_EQ(refused.error().rpc_error(), (base::ErrorChain::RpcError{-32602, "bad path ***"}));
}

// The two ways to make an executor side by side: make leaves the defaults, and with_nucleation
// passes its shared state and the TCP flag on to the context that nodes receive.
TEST(ExecutorTest, NucleationAndTcpOnlyReachTheContext) {
  auto nucleation = std::make_shared<base::Guarded<host::SocketNucleation>>();
  nucleation->write(
      [](host::SocketNucleation& n) { n.remember("neural-api", "f1", "/tmp/own.sock"); });
  const auto plain = NeuralExecutor::make(graph_of({}), {{"FAMILY_ID", "f1"}});
  EXPECT_FALSE(plain.context.tcp_only());
  // The bound on running nodes that the phase test observes; here it is read from the executor
  // before any run.
  EXPECT_EQ(plain.max_parallelism, 3u);
  EXPECT_TRUE(plain.provider_overrides->empty());
  EXPECT_FALSE(plain.metrics);
  const auto shared = NeuralExecutor::with_nucleation(
      graph_of({}), {{"FAMILY_ID", "f1"}, {"x", "not an endpoint"}}, nucleation, true);
  EXPECT_TRUE(shared.context.tcp_only());
  // The path comes from the shared state, where it was remembered under the same name and family
  // id, and not from a socket directory.
  EXPECT_EQ(shared.context.socket_path_for("neural-api").value(), "/tmp/own.sock");
  // An environment entry becomes a gate only if its value reads as an endpoint, so neither "x" nor
  // FAMILY_ID is registered, and the odd value does not make construction fail.
  EXPECT_TRUE(shared.gate_registry->gate_names().empty());
}

}  // namespace
}  // namespace halvex::neural_executor
