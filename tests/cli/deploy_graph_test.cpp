// What `deploy` shows of a graph before deploying it: the summary of a neural graph document and
// the verdict on consumed capabilities.

#include "cli/modes/deploy_graph.hpp"

#include "base/log_targets.hpp"
#include "core/socket_discovery/log_capture.hpp"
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
  EXPECT_EQ(summary->nodes,
            (std::vector<DeployNodeSummary>{
                {"sign", "crypto.sign"}, {"idle", "(no capability)"}, {"store", "storage.put"}}));
  EXPECT_EQ(summary->provided_capabilities,
            (std::vector<std::string>{"crypto.sign", "crypto.verify", "storage.put"}));
  EXPECT_TRUE(summary->consumed_capabilities.empty());
  EXPECT_TRUE(log.has(spdlog::level::debug, "Loaded as neural_graph format"));

  log.clear();
  check_consumed_capabilities(*summary);
  EXPECT_TRUE(log.lines().empty()) << "a graph that consumes nothing gets no verdict";
}

TEST(DeployGraph, MissingOrUnreadableDocumentNamesTheGraphAndItsCause) {
  test_support::TempDir dir;
  const auto path = dir.path() / "absent.toml";
  const auto summary = load_deploy_graph(path, true);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "Failed to load graph: " + path.string());
  EXPECT_GT(summary.error().chain().size(), 1u) << "the reader's error is the cause";
}

TEST(DeployGraph, ConsumedCapabilitiesAreCheckedAgainstTheProvidedOnes) {
  struct Case {
    std::vector<std::string> provided;
    std::vector<std::string> consumed;
    std::optional<spdlog::level::level_enum> level;
    std::string line;
  };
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
    DeployGraphSummary summary;
    summary.provided_capabilities = c.provided;
    summary.consumed_capabilities = c.consumed;
    LogCapture log{std::string(base::log_targets::kModesDeploy)};
    check_consumed_capabilities(summary);
    if (!c.level) {
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has(*c.level, c.line)) << log.lines().front().message;
  }
}

}  // namespace
}  // namespace halvex::cli::modes
