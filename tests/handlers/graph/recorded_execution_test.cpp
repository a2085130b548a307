/*
 * Drives execute_graph_recorded on a local io_context and reads the registry entry kept under the
 * id "rec". The first test writes a graph document into a temporary directory, looks at the entry
 * once the reply is in, then runs the loop until no work is left and looks again, so both the
 * interim and the settled state are checked. The second test fills the registry beforehand and
 * expects a refusal that adds no entry.
 */
#include "handlers/graph/recorded_execution.hpp"

#include "handlers/graph/execution.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::graph_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::string_view kLogNode =
    "[[nodes]]\nid = \"a\"\n[nodes.operation]\nname = \"log.info\"\n"
    "[nodes.operation.params]\nmessage = \"m\"\n";
// Opens its own [[nodes]] table, so it can follow kLogNode in one document and add a second node.
// It gives no params, and the "run fails" case expects its id in failed_nodes.
constexpr std::string_view kFailingNode =
    "[[nodes]]\nid = \"bad\"\n[nodes.operation]\nname = \"filesystem.check_exists\"\n";

// A record kept beside a run: "running" until the outcome is known, then that outcome.
TEST(RecordedExecution, RecordFollowsTheOutcome) {
  const struct {
    std::string label;
    std::optional<std::string> graph;  // none: no file
    bool answered;
    std::string state;                      // of the record once everything has run
    std::vector<std::string> failed_nodes;  // of the record then
    std::string error_start;                // of the record's error; empty: not checked
    bool handed_on = false;  // answered by another runner, which starts no recorded run
  } cases[] = {
      {"run completes",
       std::string("[graph]\nid = \"g\"\n").append(kLogNode),
       true,
       "completed",
       {},
       ""},
      {"run fails",
       std::string("[graph]\nid = \"g\"\n").append(kLogNode).append(kFailingNode),
       true,
       "failed",
       {"bad"},
       ""},
      {"execution refused", std::nullopt, false, "failed", {}, "Graph 'g' not found in nucleus"},
      {"handed on to the pipeline runner",
       std::string("[graph]\nid = \"g\"\ncoordination = \"pipeline\"\n").append(kLogNode),
       true,
       "completed",
       {},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir dir;
    GraphHandler handler = resolve_runtime_graphs_dir(dir.path() / "graphs", "f1");
    handler.metrics_path = dir.path() / "metrics.redb";
    fs::create_directories(handler.graphs_dir);
    if (c.graph) std::ofstream(handler.graphs_dir / "g.toml") << *c.graph;
    boost::asio::io_context io;
    // Gives back a copy of the entry, since the inner lambda returns by value, so a call shows the
    // state at that moment. at() throws if the entry is missing, so a run that left no record
    // fails the test.
    const auto record = [&] {
      return handler.executions->read([](const auto& records) { return records.at("rec"); });
    };

    const auto reply = test_support::run(
        io, execute_graph_recorded(handler, "rec", 7, bj::object{{"graph_id", "g"}}));
    ASSERT_EQ(bool(reply), c.answered) << (reply ? "" : reply.error().message());
    if (reply && c.handed_on) {
      // The other runner's own answer, and nothing left running.
      EXPECT_TRUE(reply->as_object().contains("items_in"));
      EXPECT_EQ(record().state, "completed");
    } else if (reply) {
      // Answered as "graph.execute" answers; the record waits for the run.
      EXPECT_TRUE(reply->at("execution_id").as_string().starts_with("g-"));
      EXPECT_EQ(record().state, "running");
    }
    // This is the 7 passed to the call, not a number worked out from the graph, and it is kept
    // even when the execution is refused.
    EXPECT_EQ(record().total_phases, 7u);

    // A stopped io_context returns from run() at once until it is restarted; without this line the
    // remaining work could stay undone and the record would still say "running".
    io.restart();
    io.run();
    const ExecutionStatus settled = record();
    EXPECT_EQ(settled.state, c.state);
    EXPECT_EQ(settled.failed_nodes, c.failed_nodes);
    if (c.state == "completed" && !c.handed_on) {
      EXPECT_EQ(settled.completed_nodes, std::vector<std::string>{"a"});
      EXPECT_EQ(settled.error, std::nullopt);
    }
    if (!c.error_start.empty()) {
      ASSERT_TRUE(settled.error);
      EXPECT_TRUE(settled.error->starts_with(c.error_start)) << *settled.error;
    }
  }
}

TEST(RecordedExecution, FullRegistryRefusesBeforeRunning) {
  test_support::TempDir dir;
  GraphHandler handler = resolve_runtime_graphs_dir(dir.path(), "f1");
  handler.executions->write([](auto& records) {
    for (std::size_t i = 0; i < kMaxExecutions; ++i) {
      ExecutionStatus status;
      status.execution_id = "busy-" + std::to_string(i);
      records.emplace(status.execution_id, status);
    }
  });
  boost::asio::io_context io;
  // No g.toml was written here, yet the expected message is about capacity, so the limit is
  // checked before the graph is looked up.
  const auto reply = test_support::run(
      io, execute_graph_recorded(handler, "rec", 1, bj::object{{"graph_id", "g"}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Too many graph executions running");
  EXPECT_FALSE(handler.executions->read([](const auto& r) { return r.contains("rec"); }));
}

}  // namespace
}  // namespace halvex::graph_handlers
