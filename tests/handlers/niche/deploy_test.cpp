/*
 * Runs the niche deploy and list handlers against a temporary graphs directory, with a recording
 * stub in place of the graph execution. A deploy request names a template; the handler finds its
 * graph file, counts the nodes and calls deploy_graph with a record id, that count and the
 * parameters. The stub stores the call in deployments_ and answers whatever outcome_ holds at that
 * moment, so a test chooses success or failure by setting outcome_ before it deploys. Graph files
 * have to be written before the request that needs them.
 */
#include "handlers/niche/niche_handlers.hpp"

#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvex::niche_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A graph document of `count` log nodes.
std::string log_nodes_graph(int count) {
  // A count of 2 gives nodes "n0" and "n1"; in TOML each [nodes.operation] table belongs to the
  // [[nodes]] entry just before it.
  std::string text = "[graph]\nid = \"doc\"\n";
  for (int i = 0; i < count; ++i) {
    text +=
        "[[nodes]]\nid = \"n" + std::to_string(i) + "\"\n[nodes.operation]\nname = \"log.info\"\n";
  }
  return text;
}

// Whole seconds since the epoch, the same unit as the number that ends a record id.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The arguments of one deploy_graph call, kept for the test to inspect.
struct Deployment {
  std::string record_id;
  std::uint64_t total_phases;
  bj::value params;
};

class NicheDeploy : public ::testing::Test {
 protected:
  NicheDeploy() {
    handlers_.graphs_dir = dir_.path();
    handlers_.family_id = "fam";
    // The lambda holds this and reads outcome_ at call time, so a later change to outcome_ takes
    // effect without installing the callback again.
    handlers_.deploy_graph = [this](std::string record_id, std::uint64_t total_phases,
                                    bj::value params) {
      deployments_.push_back({std::move(record_id), total_phases, std::move(params)});
      return answer(outcome_);
    };
  }
  // Takes the outcome by value so that the coroutine frame owns its copy and does not depend on
  // outcome_ staying unchanged.
  static boost::asio::awaitable<base::Result<bj::value>> answer(base::Result<bj::value> outcome) {
    co_return outcome;
  }

  void write_graph(std::string_view graph_id, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // deploy reads it.
    std::ofstream(dir_.path() / (std::string(graph_id) + ".toml")) << text;
  }
  // Drives the handler's coroutine on io_ and hands back its result, which lets the tests read as
  // plain sequential code.
  base::Result<bj::value> deploy(bj::value params) {
    return test_support::run(io_, handle_niche_deploy(handlers_, std::move(params)));
  }

  test_support::TempDir dir_;
  NicheHandlers handlers_;
  base::Result<bj::value> outcome_ = bj::value(bj::object{{"execution_id", "run-1"}});
  std::vector<Deployment> deployments_;
  boost::asio::io_context io_;
};

TEST_F(NicheDeploy, RefusedRequestsRecordAndRunNothing) {
  // The unclosed table header makes a file that exists but does not parse. The request after the
  // table needs it; "gaming" has no file at all, which keeps the two failures apart.
  write_graph("wendrake_commit", "[graph\n");
  const struct {
    bj::value params;
    std::string error;
  } cases[] = {
      {nullptr, "Missing parameters"},
      {bj::array{"wendrake"}, "Missing template_id"},
      {bj::object{{"template_id", 7}}, "Missing template_id"},
      {bj::object{{"template", "wendrake"}}, "Missing template_id"},
      {bj::object{{"template_id", "nope"}}, "Unknown template: nope"},
      {bj::object{{"template_id", "Wendrake"}}, "Unknown template: Wendrake"},
      {bj::object{{"template_id", "gaming"}}, "Graph not found: gaming_niche_deploy"},
  };
  for (const auto& c : cases) {
    const auto reply = deploy(c.params);
    ASSERT_FALSE(reply) << bj::serialize(c.params);
    EXPECT_EQ(reply.error().message(), c.error) << bj::serialize(c.params);
  }
  // A graph file that does not load fails with the loader's error.
  const auto broken = deploy(bj::object{{"template_id", "wendrake"}});
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().message().empty());
  // Checked after all eight requests, so a call to deploy_graph from any one of them would show.
  EXPECT_TRUE(deployments_.empty());
}

TEST_F(NicheDeploy, RunsTheTemplateGraphUnderANicheRecord) {
  write_graph("wendrake_commit", log_nodes_graph(5));
  // The record id carries the time of the deployment, which the test cannot know exactly; the two
  // readings enclose it.
  const auto before = now_seconds();
  const auto reply = deploy(bj::object{{"template_id", "wendrake"}, {"family_id", "other"}});
  const auto after = now_seconds();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, outcome_.value());
  ASSERT_EQ(deployments_.size(), 1u);
  const Deployment& run = deployments_.front();
  // The family is the handler's own "fam": the "other" sent in the request does not override it.
  EXPECT_EQ(run.params, (bj::object{{"family_id", "fam"}, {"graph_id", "wendrake_commit"}}));
  // One phase for each node of the graph file written above.
  EXPECT_EQ(run.total_phases, 5u);
  bool in_window = false;
  // Tries each second of the window. If the clock read 100 before and 101 after, both
  // niche-wendrake-100 and niche-wendrake-101 are accepted, so a tick during the call does not
  // fail the test.
  for (auto second = before; second <= after; ++second) {
    in_window |= run.record_id == "niche-wendrake-" + std::to_string(second);
  }
  EXPECT_TRUE(in_window) << run.record_id;

  // The execution's failure is the deployment's, unchanged.
  outcome_ = base::ErrorChain::because("Execution refused");
  const auto failed = deploy(bj::object{{"template_id", "wendrake"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Execution refused");
}

TEST(NicheList, AnswersTheCatalogWhateverTheParams) {
  boost::asio::io_context io;
  // Default constructed, with no directory or callback set: the listing needs none of them.
  const NicheHandlers handlers;
  for (const bj::value& params :
       {bj::value(nullptr), bj::value(bj::array{1}), bj::value(bj::object{{"x", 1}})}) {
    const auto reply = test_support::run(io, handle_niche_list(handlers, params));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->as_array().size(), 23u);
    EXPECT_EQ(reply->as_array().front().at("id"), "nucleus");
  }
}

}  // namespace
}  // namespace halvex::niche_handlers
