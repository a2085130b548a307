// The rollback pass against stand-in vantles and a stand-in Neural API: the order in which
// vantles are stopped, which nodes are reversed at all, what each reverse action sends, and the
// lines the pass logs when it cannot act.

#include "graph/neural_executor/rollback.hpp"

#include "base/log_targets.hpp"
#include "base/plain_name.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;
using spdlog::level::level_enum;
using LoggedLines = std::vector<std::pair<level_enum, std::string>>;

// The captures below listen on this log target alone, so lines that other parts write elsewhere do
// not disturb the exact comparisons.
const std::string kRollbackTarget(base::log_targets::kNeuralExecutorRollback);
const std::string kRollbackStart = "🔄 Starting graph rollback (reverse topological order)";
// Logged when the pass has gone through the nodes, even if single reverse actions failed. It is
// missing when the graph cannot be sorted, as the cycle test shows.
const std::string kRollbackEnd = "🔄 Rollback pass complete";

// The params of every `method` request a stand-in recorded, in order.
std::vector<bj::value> rollback_recorded(const std::string& record, const std::string& method) {
  std::vector<bj::value> params;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const bj::value request = bj::parse(line);
    // The record can hold requests for other methods too; these are passed over.
    if (request.at("method") == bj::value(method)) {
      const bj::value* given = request.as_object().if_contains("params");
      // Absent params become null, which keeps them apart from the empty object that
      // lifecycle.stop is expected to send.
      params.push_back(given != nullptr ? *given : bj::value());
    }
  }
  return params;
}

// Keeps level and text in the order logged, so that one comparison checks the sequence, the levels
// and the absence of further lines.
LoggedLines rollback_logged(const test_logs::LogCapture& logs) {
  LoggedLines lines;
  for (const auto& line : logs.lines()) lines.emplace_back(line.level, line.message);
  return lines;
}

// Both type sources are optional because the reverse action is chosen from the operation name
// first and from the node type after it. A test can leave out either one, or pass an empty
// operation name, which is not the same as having no operation.
neural_graph::GraphNode rollback_node(std::string id, std::optional<std::string> operation,
                                      std::optional<std::string> node_type,
                                      std::vector<std::string> depends_on = {}) {
  neural_graph::GraphNode node;
  node.id = std::move(id);
  if (operation) node.operation = neural_graph::Operation{*operation, {}, {}, {}};
  node.node_type = std::move(node_type);
  node.depends_on = std::move(depends_on);
  return node;
}

class RollbackTest : public ::testing::Test {
 protected:
  // Clears settings that the surrounding environment may carry into the test, then points the
  // socket directory at the temporary one. The context is built before this runs, so the tests ask
  // it for socket paths only from their bodies.
  void SetUp() override {
    env.unset_secure_channel_settings();
    for (const auto* name : {"STANDIN_RECORD", "STANDIN_RECORD_DIR"}) env.unset(name);
    env.set("HALVEX_SOCKET_DIR", dir.path().string());
  }

  // A stand-in at `socket` recording into `record`, answering `methods` as scripted.
  void standin(const std::string& socket, const std::string& record, const char* methods = "{}") {
    children.push_back(test_support::start_standin(
        "vimble", socket, bj::parse(std::string(R"({"methods":)") + methods + "}"),
        {"--record", record}));
  }

  // Returns when the whole pass is over, so logs and records can be read right after it.
  void roll_back(const neural_graph::Graph& graph) {
    test_support::run(io, rollback_graph(graph, context));
  }

  test_env::EnvScope env;
  test_support::TempDir dir;
  boost::asio::io_context io;
  ExecutionContext context = ExecutionContext::make({{"FAMILY_ID", "fam1"}});
  std::vector<test_support::ChildProcess> children;
};

// The name the node was configured with, since its output names none.
TEST_F(RollbackTest, AVantleNameThatIsNotPlainIsNeitherLookedForNorGivenADirectory) {
  neural_graph::Graph graph;
  graph.nodes.push_back(rollback_node("bad", "start", std::nullopt));
  // The slash would turn a socket path built from this name into one inside a subdirectory "sub".
  graph.nodes.back().config["vantle_name"] = "sub/name";
  context.set_node_status("bad", NodeStatus::completed(bj::object{}));

  test_logs::LogCapture logs(kRollbackTarget);
  roll_back(graph);
  // The reason is taken from plain_name_problem itself, so this test does not pin its wording. The
  // dereference needs the name to be refused, which a slash ensures.
  EXPECT_TRUE(logs.has(level_enum::warn,
                       "Rollback: " + *base::plain_name_problem("vantle_name", "sub/name") +
                           " for node bad (lifecycle.stop skipped)"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub"));
}

TEST_F(RollbackTest, StopsCompletedVantlesLastStartedFirst) {
  // Both vantles that must be stopped write to this one file, so a single read shows how many
  // stops were sent in total.
  const std::string record = dir.file("vantles.jsonl");
  const std::string a_socket = dir.file("a.sock");
  const std::string b_socket = dir.file("b.sock");
  // The path the context gives for the configured name, where a vantle is listening. A stop sent
  // to the failed node would arrive, so it is the status and not a missing socket that holds it
  // back.
  const std::string failed_socket = context.socket_path_for("failed-vantle").value();
  const std::string skipped_socket = dir.file("skipped.sock");
  // Shared by the two vantles that must be left alone; one stop to either would show up here.
  const std::string skipped_record = dir.file("untouched.jsonl");
  standin(a_socket, record);
  standin(b_socket, record);
  standin(failed_socket, skipped_record);
  standin(skipped_socket, skipped_record);

  // Only b has a dependency, so phase 1 is a, failed, skipped, pending, call and phase 2 is b.
  // Read backwards this gives b, call, pending, skipped, failed, a. With the nodes that did not
  // complete left out, b, call and a remain, as the expected log has them.
  neural_graph::Graph graph;
  graph.nodes.push_back(rollback_node("a", "start", std::nullopt));
  graph.nodes.push_back(rollback_node("b", std::nullopt, "vantle_start", {"a"}));
  graph.nodes.push_back(rollback_node("failed", "start", std::nullopt));
  graph.nodes.back().config["vantle_name"] = "failed-vantle";
  graph.nodes.push_back(rollback_node("skipped", "start", std::nullopt));
  // Gets no status at all below, as a node the run never reached.
  graph.nodes.push_back(rollback_node("pending", "start", std::nullopt));
  // After a in the first phase, so handled before it.
  graph.nodes.push_back(rollback_node("call", "rpc_call", std::nullopt));
  context.set_node_status(
      "a", NodeStatus::completed(bj::object{{"vantle", "va"}, {"socket", a_socket}}));
  context.set_node_status(
      "b", NodeStatus::completed(bj::object{{"vantle", "vb"}, {"socket", b_socket}}));
  context.set_node_status("call", NodeStatus::completed(bj::object{}));
  context.set_node_status("failed", NodeStatus::failed("launched, then gave up"));
  context.set_node_status("skipped", NodeStatus::skipped());
  // Even an output naming a vantle and a live socket does not make a skipped node eligible:
  // completion is what counts.
  context.set_output("skipped", bj::object{{"vantle", "vs"}, {"socket", skipped_socket}});

  test_logs::LogCapture logs(kRollbackTarget);
  roll_back(graph);
  // The failed, skipped and pending nodes leave no line at all, not even one saying that they were
  // passed over.
  const LoggedLines expected = {
      {level_enum::info, kRollbackStart},
      {level_enum::info,
       "Rollback: sending lifecycle.stop to " + b_socket + " for node b (vantle vb)"},
      {level_enum::info, "Rollback: lifecycle.stop completed for b"},
      {level_enum::info, "Rollback: node call (rpc_call) — RPC/capability calls are not reversed"},
      {level_enum::info,
       "Rollback: sending lifecycle.stop to " + a_socket + " for node a (vantle va)"},
      {level_enum::info, "Rollback: lifecycle.stop completed for a"},
      {level_enum::info, kRollbackEnd},
  };
  EXPECT_EQ(rollback_logged(logs), expected);
  // Two stops, each with an empty params object. Their order is not visible here, as the params
  // are alike; the log above proves it.
  EXPECT_EQ(rollback_recorded(record, "lifecycle.stop"),
            (std::vector<bj::value>{bj::object{}, bj::object{}}));
  EXPECT_TRUE(rollback_recorded(skipped_record, "lifecycle.stop").empty());
  // Nothing the pass did is recorded as the run's state.
  EXPECT_EQ(context.node_statuses().at("a").kind, NodeStatus::Kind::Completed);
}

TEST_F(RollbackTest, ActsByTheNodeTypeAndWhatTheNodeReported) {
  const std::string api_record = dir.file("neural-api.jsonl");
  // Placed where the context looks for the Neural API, so the unregister rows need no socket of
  // their own.
  standin(context.socket_path_for("neural-api").value(), api_record,
          R"({"capability.unregister": {"result": {"ok": true}}})");
  // These vantles stay up when asked to stop, so that every case finds them.
  const std::string vantle_record = dir.file("v.jsonl");
  const std::string v_socket = context.socket_path_for("v").value();
  standin(v_socket, vantle_record, R"({"lifecycle.stop": {"result": {"stopping": false}}})");
  const std::string busy_socket = dir.file("busy.sock");
  // The error carries a key in its data so that the log line can be checked for redaction while
  // code and message stay readable.
  standin(busy_socket, dir.file("busy.jsonl"),
          R"({"lifecycle.stop": {"error": {"code": -32000, "message": "busy",)"
          R"( "data": {"api_key": "k-123"}}}})");
  // A null result is a result; an answer with neither a result nor an error says nothing of a
  // stop.
  const std::string null_socket = dir.file("null.sock");
  standin(null_socket, dir.file("null.jsonl"), R"({"lifecycle.stop": {"result": null}})");
  const std::string mute_socket = dir.file("mute.sock");
  standin(mute_socket, dir.file("mute.jsonl"), R"({"lifecycle.stop": {"empty": true}})");
  const std::string dead_socket = dir.file("dead.sock");
  // The socket file exists but nobody accepts on it. It passes the presence check and fails only
  // on connecting, unlike missing_socket, which stops the action before anything is sent.
  test_support::make_dead_socket(dead_socket);
  const std::string missing_socket = dir.file("missing.sock");

  struct Case {
    const char* name;
    neural_graph::GraphNode node;
    // What the completed node reported; the vantle name, its socket and the registered
    // capabilities are looked for here first.
    bj::value output;
    LoggedLines lines;                        // between the start and the completion line
    // Counts v alone. The rows for the busy, null and mute vantles send a stop too, yet have 0
    // here because it goes to another socket.
    std::size_t stops;                        // requests that reached v
    // None means that no unregister request may arrive at all, which is not the same as one with
    // an empty capability list.
    std::optional<const char*> unregistered;  // the params that reached the Neural API
  };
  // Also gives the node the capabilities x and y. They must turn up only where the fallback
  // applies, so a row that registered something of its own shows that they were not used.
  auto with_config = [](neural_graph::GraphNode node, bj::object config) {
    node.config = std::move(config);
    node.capabilities = {"x", "y"};
    return node;
  };
  // Ends before the vantle name, which the rows append.
  const std::string stop_v = "Rollback: sending lifecycle.stop to " + v_socket + " for node n";
  // The type is the operation name unless that is empty, then the node type. The vantle name is
  // the output's if it is text, then the config's; without one a stop is skipped, but an
  // unregister goes out for "unknown". Registered entries that are not text are dropped: "ai", 7,
  // null, "inference" leaves two, while a lone 7 leaves none and falls back to the node's x and y.
  const Case cases[] = {
      {"operation name wins over node type",
       rollback_node("n", "rpc_call", "start"),
       bj::object{{"vantle", "v"}},
       {{level_enum::info, "Rollback: node n (rpc_call) — RPC/capability calls are not reversed"}},
       0,
       std::nullopt},
      {"capability call",
       rollback_node("n", std::nullopt, "capability_call"),
       nullptr,
       {{level_enum::info,
         "Rollback: node n (capability_call) — RPC/capability calls are not reversed"}},
       0,
       std::nullopt},
      {"empty operation name falls to the node type, socket from the context",
       rollback_node("n", "", "start"),
       bj::object{{"vantle", "v"}},
       {{level_enum::info, stop_v + " (vantle v)"},
        {level_enum::info, "Rollback: lifecycle.stop completed for n"}},
       1,
       std::nullopt},
      {"name from config when the output's is no text",
       with_config(rollback_node("n", "vantle.launch", std::nullopt), {{"vantle_name", "v"}}),
       bj::object{{"vantle", 42}},
       {{level_enum::info, stop_v + " (vantle v)"},
        {level_enum::info, "Rollback: lifecycle.stop completed for n"}},
       1,
       std::nullopt},
      {"no name anywhere",
       rollback_node("n", "start", std::nullopt),
       bj::object{{"socket", v_socket}},
       {{level_enum::warn,
         "Rollback: cannot resolve vantle name for node n (lifecycle.stop skipped)"}},
       0,
       std::nullopt},
      {"reported socket gone",
       rollback_node("n", "start", std::nullopt),
       bj::object{{"vantle", "v"}, {"socket", missing_socket}},
       {{level_enum::warn, "Rollback: socket " + missing_socket +
                               " not present for node n — skipping lifecycle.stop"}},
       0,
       std::nullopt},
      {"vantle answers with an error",
       rollback_node("n", "start", std::nullopt),
       bj::object{{"vantle", "busy"}, {"socket", busy_socket}},
       {{level_enum::info,
         "Rollback: sending lifecycle.stop to " + busy_socket + " for node n (vantle busy)"},
        {level_enum::warn, R"(Rollback: lifecycle.stop error for node n: {"code":-32000,)"
                           R"("data":{"api_key":"[REDACTED]"},"message":"busy"})"}},
       0,
       std::nullopt},
      {"vantle answers with a null result",
       rollback_node("n", "start", std::nullopt),
       bj::object{{"vantle", "null"}, {"socket", null_socket}},
       {{level_enum::info,
         "Rollback: sending lifecycle.stop to " + null_socket + " for node n (vantle null)"},
        {level_enum::info, "Rollback: lifecycle.stop completed for n"}},
       0,
       std::nullopt},
      {"vantle answers with neither a result nor an error",
       rollback_node("n", "start", std::nullopt),
       bj::object{{"vantle", "mute"}, {"socket", mute_socket}},
       {{level_enum::info,
         "Rollback: sending lifecycle.stop to " + mute_socket + " for node n (vantle mute)"},
        {level_enum::warn,
         "Rollback: lifecycle.stop failed for n: Empty JSON-RPC response from "
         "unix://" +
             mute_socket}},
       0,
       std::nullopt},
      {"nobody listens: only the outermost message",
       rollback_node("n", "start", std::nullopt),
       bj::object{{"vantle", "dead"}, {"socket", dead_socket}},
       {{level_enum::info,
         "Rollback: sending lifecycle.stop to " + dead_socket + " for node n (vantle dead)"},
        {level_enum::warn, "Rollback: lifecycle.stop failed for n: JSON-RPC to " + dead_socket}},
       0,
       std::nullopt},
      {"launch alias is not resolved",
       rollback_node("n", std::nullopt, "launch"),
       bj::object{{"vantle", "v"}, {"socket", v_socket}},
       {{level_enum::debug, "Rollback: node n (launch) — no reverse action"}},
       0,
       std::nullopt},
      {"register_only withdraws nothing",
       rollback_node("n", "register_only", std::nullopt),
       bj::object{{"vantle", "v"}, {"registered", bj::array{"ai"}}},
       {{level_enum::debug, "Rollback: node n (register_only) — no reverse action"}},
       0,
       std::nullopt},
      {"no type at all",
       rollback_node("n", std::nullopt, std::nullopt),
       nullptr,
       {{level_enum::debug, "Rollback: node n (unknown) — no reverse action"}},
       0,
       std::nullopt},
      {"only the text capabilities that were registered",
       with_config(rollback_node("n", "register_capabilities", std::nullopt), {}),
       bj::object{{"vantle", "vimble"}, {"registered", bj::array{"ai", 7, nullptr, "inference"}}},
       {{level_enum::info, "Rollback: sending capability.unregister for vantle vimble (node n)"},
        {level_enum::info, "Rollback: capability.unregister completed for n"}},
       0,
       R"({"vantle":"vimble","capabilities":["ai","inference"]})"},
      {"nothing registered: the node's capabilities, name from config",
       with_config(rollback_node("n", "register_capabilities", std::nullopt),
                   {{"vantle_name", "grubwick"}}),
       bj::object{{"registered", bj::array{7}}},
       {{level_enum::info, "Rollback: sending capability.unregister for vantle grubwick (node n)"},
        {level_enum::info, "Rollback: capability.unregister completed for n"}},
       0,
       R"({"vantle":"grubwick","capabilities":["x","y"]})"},
      {"no name: unknown",
       rollback_node("n", std::nullopt, "register_capabilities"),
       bj::string("not an object"),
       {{level_enum::info, "Rollback: sending capability.unregister for vantle unknown (node n)"},
        {level_enum::info, "Rollback: capability.unregister completed for n"}},
       0,
       R"({"vantle":"unknown","capabilities":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t stops_before = rollback_recorded(vantle_record, "lifecycle.stop").size();
    const std::size_t unregistered_before =
        rollback_recorded(api_record, "capability.unregister").size();
    neural_graph::Graph graph;
    graph.nodes.push_back(c.node);
    // Every row uses the id "n", so this replaces the status the row before it left in the shared
    // context.
    context.set_node_status("n", NodeStatus::completed(c.output));

    test_logs::LogCapture logs(kRollbackTarget);
    roll_back(graph);
    // The start and completion lines frame every row, including those whose action failed: one
    // failed reverse action does not end the pass.
    LoggedLines expected = {{level_enum::info, kRollbackStart}};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.emplace_back(level_enum::info, kRollbackEnd);
    EXPECT_EQ(rollback_logged(logs), expected);
    EXPECT_EQ(rollback_recorded(vantle_record, "lifecycle.stop").size() - stops_before, c.stops);
    const auto unregistered = rollback_recorded(api_record, "capability.unregister");
    if (c.unregistered) {
      // Must hold before back() is read, and it also rules out a second request for the same node.
      ASSERT_EQ(unregistered.size(), unregistered_before + 1);
      EXPECT_EQ(unregistered.back(), bj::parse(*c.unregistered));
    } else {
      EXPECT_EQ(unregistered.size(), unregistered_before);
    }
  }
}

// A null result is a result; only an answer with neither a result nor an error is not.
TEST_F(RollbackTest, AnUnregisterAnsweredWithNeitherResultNorErrorIsNotCompleted) {
  const std::string api_socket = context.socket_path_for("neural-api").value();
  standin(api_socket, dir.file("neural-api.jsonl"),
          R"({"capability.unregister": {"sequence": [{"empty": true}, {"result": null}]}})");
  neural_graph::Graph graph;
  graph.nodes.push_back(rollback_node("n", "register_capabilities", std::nullopt));
  context.set_node_status("n", NodeStatus::completed(bj::object{{"vantle", "vimble"}}));

  // Logged before the answer is known, so it is the same in both passes.
  const std::string sending = "Rollback: sending capability.unregister for vantle vimble (node n)";
  // In the order of the scripted answers; swapping the entries would break the match.
  const std::vector<std::pair<level_enum, std::string>> outcomes = {
      {level_enum::warn,
       "Rollback: capability.unregister failed for n: Empty JSON-RPC response from unix://" +
           api_socket},
      {level_enum::info, "Rollback: capability.unregister completed for n"},
  };
  // The same graph is rolled back twice. A pass leaves the node's completed status as it was, so
  // the second one sends the request again.
  for (const auto& outcome : outcomes) {
    test_logs::LogCapture logs(kRollbackTarget);
    roll_back(graph);
    const LoggedLines expected = {
        {level_enum::info, kRollbackStart},
        {level_enum::info, sending},
        outcome,
        {level_enum::info, kRollbackEnd},
    };
    EXPECT_EQ(rollback_logged(logs), expected);
  }
}

TEST_F(RollbackTest, AbsentNeuralApiAndUnplannableGraphsSendNothing) {
  neural_graph::Graph graph;
  graph.nodes.push_back(rollback_node("reg", "register_capabilities", std::nullopt));
  context.set_node_status("reg", NodeStatus::completed(bj::object{{"vantle", "vimble"}}));
  {
    // The block ends this capture before the second half of the test opens its own.
    test_logs::LogCapture logs(kRollbackTarget);
    roll_back(graph);
    const LoggedLines expected = {
        {level_enum::info, kRollbackStart},
        {level_enum::warn, "Rollback: neural-api socket " +
                               context.socket_path_for("neural-api").value() +
                               " not present — skipping capability.unregister for reg"},
        {level_enum::info, kRollbackEnd},
    };
    EXPECT_EQ(rollback_logged(logs), expected);
  }

  // A cycle: even a completed start node with its vantle up is left alone.
  const std::string record = dir.file("cycle.jsonl");
  const std::string socket = dir.file("cycle.sock");
  standin(socket, record);
  // Replaces the registration node. p and q wait for each other, so no order exists to walk
  // backwards.
  graph.nodes = {rollback_node("p", "start", std::nullopt, {"q"}),
                 rollback_node("q", "start", std::nullopt, {"p"})};
  context.set_node_status("p",
                          NodeStatus::completed(bj::object{{"vantle", "vp"}, {"socket", socket}}));
  test_logs::LogCapture logs(kRollbackTarget);
  roll_back(graph);
  // There is no completion line: the pass ends at the failed sort, before it looks at a single
  // node.
  const LoggedLines expected = {
      {level_enum::info, kRollbackStart},
      {level_enum::warn,
       "Rollback: topological sort failed: Graph contains cycles or unreachable nodes"},
  };
  EXPECT_EQ(rollback_logged(logs), expected);
  // The socket was there and p had completed, so only the failed sort explains why no stop
  // arrived.
  EXPECT_TRUE(rollback_recorded(record, "lifecycle.stop").empty());
}

}  // namespace
}  // namespace halvex::neural_executor
