// What `deploy` shows of a graph before deploying it: the summary of a neural graph document and
// the verdict on consumed capabilities.

#include "cli/modes/deploy_graph.hpp"

#include "base/log_targets.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::cli::modes {
namespace {

using test_logs::LogCapture;

TEST(DeployGraph, NeuralGraphDocumentIsSummarisedInDocumentOrder) {
  test_support::TempDir dir;
  const auto path = dir.path() / "pipeline.toml";
  // The temporary stream is closed at the end of this statement, so the document is complete on
  // disk before the load.
  std::ofstream(path) << R"([graph]
id = "pipeline"
version = "1.0.0"

[[nodes]]
id = "sign"
capabilities = ["crypto.sign", "crypto.verify"]

[[nodes]]
id = "idle"

[[nodes]]
id = "store"
capabilities = ["storage.put"]
)";
  LogCapture log{std::string(base::log_targets::kModesDeploy)};

  const auto summary = load_deploy_graph(path, false);

  ASSERT_TRUE(summary) << summary.error().full();
  EXPECT_EQ(summary->graph_id, "pipeline");
  EXPECT_EQ(summary->node_count, 3u);
  // A node shows only its first capability: "sign" lists two but appears with crypto.sign. One
  // without any gets a placeholder, which stays out of the provided list below, where
  // crypto.verify does appear.
  EXPECT_EQ(summary->nodes,
            (std::vector<DeployNodeSummary>{
                {"sign", "crypto.sign"}, {"idle", "(no capability)"}, {"store", "storage.put"}}));
  EXPECT_EQ(summary->provided_capabilities,
            (std::vector<std::string>{"crypto.sign", "crypto.verify", "storage.put"}));
  EXPECT_TRUE(summary->consumed_capabilities.empty());
  EXPECT_TRUE(log.has(spdlog::level::debug, "Loaded as neural_graph format"));

  // Drops the line logged by the load, so that the emptiness below speaks for the check alone.
  log.clear();
  check_consumed_capabilities(*summary);
  EXPECT_TRUE(log.lines().empty()) << "a graph that consumes nothing gets no verdict";
}

// A deployment graph document in a file of its own.
std::filesystem::path write_graph(const test_support::TempDir& dir, std::string_view text) {
  // The file name is fixed, so a second call with the same directory overwrites the first
  // document. A test that writes several must load each one before writing the next.
  const auto path = dir.path() / "deploy.toml";
  std::ofstream(path) << text;
  return path;
}

// The document lists seal, sign, idle. Since seal depends on sign and idle on seal, the summary
// has to give sign, seal, idle.
TEST(DeployGraph, DeploymentGraphIsSummarisedInDependencyOrder) {
  test_support::TempDir dir;
  const auto path = write_graph(dir, R"([graph]
id = "g"

[[graph.nodes]]
id = "seal"
name = "Seal"
capability = "crypto.seal"
depends_on = ["sign"]
operation_dependencies = ["crypto.sign", "storage.put"]

[[graph.nodes]]
id = "sign"
name = "Sign"
capability = "crypto.sign"

[[graph.nodes]]
id = "idle"
name = "Idle"
depends_on = ["seal"]
operation_dependencies = ["storage.put"]
)");
  LogCapture log{std::string(base::log_targets::kModesDeploy)};

  const auto summary = load_deploy_graph(path, false);

  ASSERT_TRUE(summary) << summary.error().full();
  EXPECT_TRUE(log.has(spdlog::level::debug, "Loaded as DeploymentGraph format"));
  EXPECT_EQ(summary->graph_id, "g");
  EXPECT_EQ(summary->node_count, 3u);
  EXPECT_EQ(summary->nodes,
            (std::vector<DeployNodeSummary>{
                {"sign", "crypto.sign"}, {"seal", "crypto.seal"}, {"idle", "(no capability)"}}));
  EXPECT_EQ(summary->provided_capabilities,
            (std::vector<std::string>{"crypto.sign", "crypto.seal"}));
  // These come from operation_dependencies, not from depends_on, which only sets the order.
  // Repeats are kept: seal and idle both name storage.put, so it stands here twice.
  EXPECT_EQ(summary->consumed_capabilities,
            (std::vector<std::string>{"crypto.sign", "storage.put", "storage.put"}));

  log.clear();
  check_consumed_capabilities(*summary);
  // Of the three consumed entries crypto.sign is provided by a node and drops out. The two left
  // are counted and listed with their repeat, hence 2 and not 1.
  EXPECT_TRUE(
      log.has(spdlog::level::warn,
              "⚠️  2 consumed capabilities not provided by graph nodes (may be satisfied "
              "by external vantles at runtime): storage.put, storage.put"));
}

TEST(DeployGraph, TheLoadersRefusalsOfTheDeploymentFormEndTheLoad) {
  test_support::TempDir dir;
  // A cycle is the deployment loader's refusal; the neural reader would take the same document.
  const auto cyclic = write_graph(dir, R"([graph]
id = "loop"

[[graph.nodes]]
id = "a"
name = "A"
capability = "crypto.sign"
depends_on = ["b"]

[[graph.nodes]]
id = "b"
name = "B"
depends_on = ["a"]
)");
  LogCapture log{std::string(base::log_targets::kModesDeploy)};
  const auto cycle = load_deploy_graph(cyclic, false);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().full(),
            "Cyclic dependency: Dependency cycle detected involving node 'a'");
  // Besides showing that the neural reader did not take the cyclic graph, this proves the line
  // absent so far. The same capture is used for the next load, so finding it there can only be
  // that load's doing.
  EXPECT_FALSE(log.has(spdlog::level::debug, "Loaded as neural_graph format"));

  // Nodes written for the neural reader's conversion (an id without a name) are not a
  // deployment graph's nodes: that reader takes the document.
  const auto converted = write_graph(dir, R"([graph]
id = "conv"

[[graph.nodes]]
id = "a"
capability = "crypto.sign"
)");
  const auto retried = load_deploy_graph(converted, false);
  ASSERT_TRUE(retried) << retried.error().full();
  EXPECT_TRUE(log.has(spdlog::level::debug, "Loaded as neural_graph format"));
  EXPECT_EQ(retried->node_count, 1u);

  // An unsigned graph whose tier needs a signature never passes as a neural one.
  const auto nuclear = write_graph(dir, R"([graph]
id = "n"

[graph.metadata]
genetics_tier = "nuclear"

[[graph.nodes]]
id = "a"
name = "A"
capability = "crypto.sign"
)");
  const auto refused = load_deploy_graph(nuclear, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(),
            "Integrity error: graph requires genetics_tier Some(Nuclear) but is unsigned or has "
            "invalid signature");
  // The second argument waives the signature requirement: the same file refused with false now
  // loads.
  const auto skipped = load_deploy_graph(nuclear, true);
  ASSERT_TRUE(skipped) << skipped.error().full();
  EXPECT_EQ(skipped->graph_id, "n");
}

TEST(DeployGraph, MissingOrUnreadableDocumentNamesTheGraphAndItsCause) {
  test_support::TempDir dir;
  const auto path = dir.path() / "absent.toml";
  const auto summary = load_deploy_graph(path, true);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "Failed to load graph: " + path.string());
  // message() gives only the outer text, so the chain needs a further entry for the reason of the
  // failure to survive.
  EXPECT_GT(summary.error().chain().size(), 1u) << "the reader's error is the cause";
}

TEST(DeployGraph, ConsumedCapabilitiesAreCheckedAgainstTheProvidedOnes) {
  struct Case {
    std::vector<std::string> provided;
    std::vector<std::string> consumed;
    std::optional<spdlog::level::level_enum> level;
    std::string line;
  };
  // Names are compared exactly, so "Crypto.Sign" is not satisfied by "crypto.sign", and a repeated
  // name counts each time: three are reported for two distinct names. An empty level stands for no
  // log line at all.
  const std::vector<Case> cases = {
      {{"crypto.sign"},
       {"crypto.sign"},
       spdlog::level::info,
       "✅ All 1 consumed capabilities satisfied within graph"},
      {{"crypto.sign"},
       {"storage.put", "Crypto.Sign", "storage.put"},
       spdlog::level::warn,
       "⚠️  3 consumed capabilities not provided by graph nodes (may be satisfied by external "
       "vantles at runtime): storage.put, Crypto.Sign, storage.put"},
      {{"crypto.sign"}, {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Only the two capability lists are filled; the verdict needs nothing else from the summary.
    DeployGraphSummary summary;
    summary.provided_capabilities = c.provided;
    summary.consumed_capabilities = c.consumed;
    LogCapture log{std::string(base::log_targets::kModesDeploy)};
    check_consumed_capabilities(summary);
    if (!c.level) {
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    // Stops the test before front() in the next message could be called on an empty list.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has(*c.level, c.line)) << log.lines().front().message;
  }
}

}  // namespace
}  // namespace halvex::cli::modes
