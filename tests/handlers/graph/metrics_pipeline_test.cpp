// "graph.suggest_optimizations" over the server's shared metrics store, and
// "graph.execute_pipeline" from the request to its figures.

#include "graph/metrics/metrics_store.hpp"
#include "handlers/graph/execute_pipeline.hpp"
#include "handlers/graph/suggestions.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvex::graph_handlers {
namespace {

namespace bj = boost::json;

// Two nodes with no dependency between them, in a file whose name is not the document's id.
constexpr std::string_view kTwoIndependentNodes =
    "[graph]\nid = \"doc\"\n"
    "[[graph.nodes]]\nid = \"a\"\nname = \"a\"\n"
    "[[graph.nodes]]\nid = \"b\"\nname = \"b\"\n";
// A chain a -> b -> c whose source has no capability to call.
constexpr std::string_view kUncallableChain =
    "[graph]\nid = \"chain\"\ncoordination = \"pipeline\"\n"
    "[[graph.nodes]]\nid = \"a\"\nname = \"a\"\n"
    "[[graph.nodes]]\nid = \"b\"\nname = \"b\"\ndepends_on = [\"a\"]\n"
    "[[graph.nodes]]\nid = \"c\"\nname = \"c\"\ndepends_on = [\"b\"]\n";

class MetricsAndPipelines : public ::testing::Test {
 protected:
  MetricsAndPipelines() : handler(resolve_runtime_graphs_dir(dir.path() / "graphs", "f1")) {
    std::filesystem::create_directories(handler.graphs_dir);
    handler.metrics_path = dir.path() / "metrics.redb";
  }

  void put_graph(std::string_view file, std::string_view text) {
    std::ofstream(handler.graphs_dir / (std::string(file) + ".toml")) << text;
  }

  // `runs` runs of a and b, 20 ms each, filed under `graph_name` through the handler's own
  // store handle (the one the method reads).
  void record_runs(std::string_view graph_name, int runs) {
    auto store = handler.metrics_store->get(*handler.metrics_path);
    ASSERT_TRUE(store) << store.error().full();
    for (int i = 0; i < runs; ++i) {
      for (const char* node : {"a", "b"}) {
        ASSERT_TRUE(store->record_node_execution(graph_name, node, i, 20, true));
      }
    }
  }

  test_support::TempDir dir;
  GraphHandler handler;
  boost::asio::io_context io;
};

bool has_parallelize_of_a_and_b(const bj::value& reply) {
  for (const auto& suggestion : reply.at("suggestions").as_array()) {
    const auto* parallel = suggestion.at("optimization").as_object().if_contains("Parallelize");
    if (parallel != nullptr && parallel->at("node_a") == "a" && parallel->at("node_b") == "b") {
      return true;
    }
  }
  return false;
}

TEST_F(MetricsAndPipelines, SuggestionsWaitForEnoughSamples) {
  put_graph("g", kTwoIndependentNodes);
  struct Case {
    int runs;
    std::string graph_name;  // where the runs are filed
    std::string params;
    std::uint64_t sample_size;
    bool suggested;
  };
  const std::vector<Case> cases{
      {9, "doc", R"({"graph_id":"g"})", 9, false},
      {1, "doc", R"({"graph_id":"g"})", 10, true},  // ten now: the default threshold is met
      {0, "doc", R"({"graph_id":"g","min_samples":11})", 10, false},
      {0, "doc", R"({"graph_id":"g","min_samples":-1})", 10, true},
      {0, "doc", R"({"graph_id":"g","min_samples":2.5})", 10, true},
  };
  for (const auto& c : cases) {
    record_runs(c.graph_name, c.runs);
    auto reply =
        test_support::run(io, handle_graph_suggest_optimizations(handler, bj::parse(c.params)));
    ASSERT_TRUE(reply) << c.params << ": " << reply.error().full();
    // The document's id, not the file's name.
    EXPECT_EQ(reply->at("graph_id"), "doc");
    EXPECT_EQ(reply->at("sample_size").to_number<std::uint64_t>(), c.sample_size) << c.params;
    EXPECT_EQ(has_parallelize_of_a_and_b(*reply), c.suggested) << bj::serialize(*reply);
    if (!c.suggested) {
      EXPECT_TRUE(reply->at("suggestions").as_array().empty()) << c.params;
    }
  }
}

TEST_F(MetricsAndPipelines, SuggestionsIgnoreNamespacedRunsAndNeedTheStore) {
  put_graph("g", kTwoIndependentNodes);
  record_runs("ns:doc", 12);
  auto reply =
      test_support::run(io, handle_graph_suggest_optimizations(
                                handler, bj::parse(R"({"graph_id":"g","min_samples":0})")));
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->at("sample_size"), 0);

  // A store another holder has locked cannot be read.
  GraphHandler other = handler;
  other.metrics_store = std::make_shared<metrics::SharedMetricsStore>();
  auto refused = test_support::run(
      io, handle_graph_suggest_optimizations(other, bj::parse(R"({"graph_id":"g"})")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to open metrics database");
}

// n independent nodes of 20 ms make n(n-1)/2 pairs worth running side by side, each with a
// speedup of 2, ahead of the n nodes worth caching. At most 1,000 suggestions make the reply:
// the first in rank order, and a mark after them when any was left out.
TEST_F(MetricsAndPipelines, SuggestionsStopAtTheirBound) {
  struct Case {
    std::size_t nodes;
    std::size_t suggestions;
    bool truncated;
  };
  for (const Case c : {Case{44, 946 + 44, false}, Case{46, 1'000, true}}) {
    std::string graph = "[graph]\nid = \"wide\"\n";
    for (std::size_t i = 0; i < c.nodes; ++i) {
      graph += fmt::format("[[graph.nodes]]\nid = \"n{}\"\nname = \"n{}\"\n", i, i);
    }
    put_graph("wide", graph);
    auto store = handler.metrics_store->get(*handler.metrics_path);
    ASSERT_TRUE(store) << store.error().full();
    for (std::size_t i = 0; i < c.nodes; ++i) {
      for (int run = 0; run < 10; ++run) {
        ASSERT_TRUE(store->record_node_execution("wide", fmt::format("n{}", i), run, 20, true));
      }
    }
    auto reply = test_support::run(
        io, handle_graph_suggest_optimizations(handler, bj::parse(R"({"graph_id":"wide"})")));
    ASSERT_TRUE(reply) << reply.error().full();
    const auto& answer = reply->as_object();
    const auto& suggestions = answer.at("suggestions").as_array();
    ASSERT_EQ(suggestions.size(), c.suggestions) << c.nodes;
    EXPECT_EQ(answer.contains("suggestions_truncated"), c.truncated) << c.nodes;
    if (c.truncated) {
      EXPECT_EQ(answer.at("suggestions_truncated"), true);
    }
    // Pairs first, in document order, as the whole ranking has them.
    std::size_t k = 0;
    for (std::size_t i = 0; i < c.nodes && k < suggestions.size(); ++i) {
      for (std::size_t j = i + 1; j < c.nodes && k < suggestions.size(); ++j, ++k) {
        const auto& pair = suggestions[k].at("optimization").at("Parallelize");
        ASSERT_EQ(pair.at("node_a"), bj::value(fmt::format("n{}", i))) << k;
        ASSERT_EQ(pair.at("node_b"), bj::value(fmt::format("n{}", j))) << k;
      }
    }
    for (; k < suggestions.size(); ++k) {
      EXPECT_TRUE(suggestions[k].at("optimization").as_object().contains("Cache")) << k;
    }
  }
}

// The bound counts the bytes of the texts too: a suggestion that would pass them is left out
// with all after it.
TEST(RankedSuggestions, StopAtTheBytesOfTheirTexts) {
  std::vector<graph_documents::DeploymentGraphNode> nodes(3);
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].id = fmt::format("n{}", i);
  pathway_learner::NodeStatsById stats;
  for (const auto& node : nodes) stats[node.id] = {1, 1, 20.0, 1.0};
  const auto all = ranked_suggestions(nodes, stats);
  ASSERT_EQ(all.kept.size(), 3u);
  EXPECT_FALSE(all.truncated);
  // Each: the reason and the two ids of its pair.
  const std::size_t one = all.kept[0].reason.size() + 4;
  const auto two = ranked_suggestions(nodes, stats, {.count = 10, .text_bytes = 2 * one + 1});
  EXPECT_EQ(two.kept.size(), 2u);
  EXPECT_TRUE(two.truncated);
  const auto none = ranked_suggestions(nodes, stats, {.count = 10, .text_bytes = one - 1});
  EXPECT_TRUE(none.kept.empty());
  EXPECT_TRUE(none.truncated);
}

TEST_F(MetricsAndPipelines, PipelineRunsTheChainOrRefusesItsCapacity) {
  put_graph("chain", kUncallableChain);
  auto refused = test_support::run(
      io, handle_graph_execute_pipeline(handler,
                                        bj::parse(R"({"graph_id":"chain","channel_capacity":0})")));
  ASSERT_FALSE(refused);
  // Past its bound the client hears which bound, not only that the run failed.
  EXPECT_EQ(refused.error().full(), "Pipeline channel capacity must be at least 1");

  for (const char* params :
       {R"({"graph_id":"chain"})", R"({"graph_id":"chain","channel_capacity":1})",
        R"({"graph_id":"chain","channel_capacity":"16"})"}) {
    auto reply = test_support::run(io, handle_graph_execute_pipeline(handler, bj::parse(params)));
    ASSERT_TRUE(reply) << params << ": " << reply.error().full();
    // The source's error is counted at each stage it passes and dropped at the end.
    auto figures = reply->as_object();
    EXPECT_EQ(figures.at("items_in"), 1) << params;
    EXPECT_EQ(figures.at("items_out"), 0) << params;
    EXPECT_EQ(figures.at("items_dropped"), 1) << params;
    EXPECT_EQ(figures.at("outputs"), bj::array()) << params;
    EXPECT_EQ(figures.at("success"), true);
    EXPECT_TRUE(figures.at("error").is_null());
    for (const char* node : {"a", "b", "c"}) {
      EXPECT_EQ(figures.at("node_stats").at(node).at("items_errored"), 1) << node;
    }
  }
}

}  // namespace
}  // namespace halvex::graph_handlers
