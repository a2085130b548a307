// Log and report nodes: the lines they log, their outputs, and that the values of secret-named
// run variables reach neither.

#include "graph/neural_executor/log_nodes.hpp"

#include "base/log_targets.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;
using spdlog::level::level_enum;

// Leaves node_type empty: the log tests pass the level separately, so the handlers are tested
// without any dispatch by kind.
neural_graph::GraphNode node_with(std::string id, bj::object config, bj::object params = {}) {
  neural_graph::GraphNode node;
  node.id = std::move(id);
  node.config = std::move(config);
  node.params = std::move(params);
  return node;
}

TEST(LogNodeTest, LogsAndOutputsTheExpandedMessageAtTheKindsLevel) {
  struct Case {
    const char* name;
    LogNodeLevel level;
    bj::object config;
    bj::object params;
    level_enum logged_level;
    std::string line;
    const char* output;
  };
  // A bare name ends at the first character that cannot belong to it: "$FAMILY_ID." expands and
  // keeps its dot. A missing message and one that is not text share a placeholder, and a message
  // in params serves when config has none. The symbol in front belongs to the log line and is
  // absent from the output.
  const Case cases[] = {
      {"braced variable",
       LogNodeLevel::Info,
       {{"message", "hi ${FAMILY_ID}"}},
       {},
       level_enum::info,
       "📝 hi f1",
       R"j({"level":"info","message":"hi f1"})j"},
      {"bare variable",
       LogNodeLevel::Info,
       {{"message", "family $FAMILY_ID."}},
       {},
       level_enum::info,
       "📝 family f1.",
       R"j({"level":"info","message":"family f1."})j"},
      {"no message",
       LogNodeLevel::Info,
       {},
       {},
       level_enum::info,
       "📝 (no message)",
       R"j({"level":"info","message":"(no message)"})j"},
      {"message not text",
       LogNodeLevel::Info,
       {{"message", 42}},
       {},
       level_enum::info,
       "📝 (no message)",
       R"j({"level":"info","message":"(no message)"})j"},
      {"unknown variable stays",
       LogNodeLevel::Warn,
       {{"message", "${NOPE} and $NOPE"}},
       {},
       level_enum::warn,
       "⚠️  ${NOPE} and $NOPE",
       R"j({"level":"warn","message":"${NOPE} and $NOPE"})j"},
      {"message from params",
       LogNodeLevel::Error,
       {},
       {{"message", "down in ${FAMILY_ID}"}},
       level_enum::err,
       "❌ down in f1",
       R"j({"level":"error","message":"down in f1"})j"},
  };
  const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so that exactly one line is expected each time.
    test_logs::LogCapture logs(std::string(base::log_targets::kExecutorNodeHandlers));
    const auto output = execute_log_node(node_with("n", c.config, c.params), context, c.level);
    ASSERT_TRUE(output);
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(*output, bj::parse(c.output));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, c.logged_level);
    EXPECT_EQ(lines[0].message, c.line);
  }
}

// Masking goes by the variable's name, not its value, and has to work for both the braced and the
// bare form.
TEST(LogNodeTest, SecretNamedVariablesShowAsStarsInLineAndOutput) {
  // FAMILY_ID and FAMILY_SEED share a prefix, yet only the second is hidden: the family id must
  // stay readable in the line.
  const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"},
                                               {"FAMILY_SEED", "c2VlZC1ieXRlcw"},
                                               {"JWT_SECRET", "jwt-signing-secret"},
                                               {"API_KEY", "k-123"},
                                               {"ADMIN_PASSWORD", "hunter2"},
                                               {"BEARER_TOKEN", "tok-9"}});
  test_logs::LogCapture logs(std::string(base::log_targets::kExecutorNodeHandlers));
  const auto output = execute_log_node(
      node_with("n", {{"message",
                       "${FAMILY_ID} seed=${FAMILY_SEED} jwt=$JWT_SECRET key=${API_KEY} "
                       "pw=${ADMIN_PASSWORD} token=$BEARER_TOKEN"}}),
      context, LogNodeLevel::Info);
  ASSERT_TRUE(output);
  const std::string shown = "f1 seed=*** jwt=*** key=*** pw=*** token=***";
  EXPECT_EQ(output->at("message"), bj::value(shown));
  EXPECT_TRUE(logs.has(level_enum::info, "📝 " + shown));
  // The whole output is searched, not just its message, so a value leaking through another field
  // would be caught too.
  const std::string serialized = bj::serialize(*output);
  for (const char* secret : {"c2VlZC1ieXRlcw", "jwt-signing-secret", "k-123", "hunter2", "tok-9"}) {
    SCOPED_TRACE(secret);
    // Covers every captured line, beyond the one expected above.
    EXPECT_FALSE(logs.contains(secret));
    EXPECT_EQ(serialized.find(secret), std::string::npos);
  }
}

TEST(LogNodeTest, LevelOfKind) {
  EXPECT_EQ(log_node_level("log.info"), LogNodeLevel::Info);
  EXPECT_EQ(log_node_level("log.warn"), LogNodeLevel::Warn);
  EXPECT_EQ(log_node_level("log.error"), LogNodeLevel::Error);
  // The kind must match exactly: no missing prefix, other case, unknown level or trailing space is
  // tolerated.
  for (const char* other : {"log", "info", "log.debug", "LOG.INFO", "log.info "}) {
    EXPECT_FALSE(log_node_level(other)) << other;
  }
}

TEST(ReportNodeTest, CountsOneSnapshotOfTheRunsStatuses) {
  struct Case {
    const char* name;
    bj::object config;
    std::map<std::string, NodeStatus> others;  // besides the running report node itself
    std::string line;
    const char* output;
  };
  // Only completed and failed nodes are counted by kind; running, pending and skipped ones show up
  // in the total alone. In the last case a is completed, b and e failed, c and d count for
  // neither, and the report node itself brings the total to 5 + 1 = 6. Success means no failures,
  // so unfinished nodes do not prevent it, as the second case shows with 2 completed out of 4.
  const Case cases[] = {
      {"only node of its graph",
       {},
       {},
       "📊 Deployment Report: 0 completed, 0 failed",
       R"j({"completed":0,"failed":0,"success":true,"title":"Deployment Report","total":1})j"},
      {"skipped optional failure counts as completed",
       {{"title", "Bootstrap"}},
       {{"a", NodeStatus::completed(bj::object{{"ok", true}})},
        {"opt", NodeStatus::completed(bj::object{{"skipped", true}})},
        {"same_phase", NodeStatus::running()}},
       "📊 Bootstrap: 2 completed, 0 failed",
       R"j({"completed":2,"failed":0,"success":true,"title":"Bootstrap","total":4})j"},
      {"every status kind, title not text",
       {{"title", 7}},
       {{"a", NodeStatus::completed(nullptr)},
        {"b", NodeStatus::failed("Node execution failed: b")},
        {"c", NodeStatus::pending()},
        {"d", NodeStatus::skipped()},
        {"e", NodeStatus::failed("x")}},
       "📊 Deployment Report: 1 completed, 2 failed",
       R"j({"completed":1,"failed":2,"success":false,"title":"Deployment Report","total":6})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because statuses left from an earlier one would be counted again.
    const auto context = ExecutionContext::make({{"FAMILY_ID", "f1"}});
    for (const auto& [id, status] : c.others) context.set_node_status(id, status);
    // The report node has to be in the map while it runs: it accounts for the total of 1 in the
    // first case, yet adds to neither count.
    context.set_node_status("report", NodeStatus::running());
    test_logs::LogCapture logs(std::string(base::log_targets::kExecutorNodeHandlers));
    const auto output = execute_report_node(node_with("report", c.config), context);
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, bj::parse(c.output));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1U);
    // The line stays at info level even when the report counts failures.
    EXPECT_EQ(lines[0].level, level_enum::info);
    EXPECT_EQ(lines[0].message, c.line);
  }
}

}  // namespace
}  // namespace halvex::neural_executor
