// A graph run on gate a whose nodes go to other hosts of the family: one names gate b, one asks
// for gate "auto" with compute requirements and goes where the collective view of the family
// ranks best. Once b is cut off, its node fails with the cross-gate error and the rollback runs.

#include "family/family_test.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace halvex::test_support::family {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class GraphDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVEX_SKIP_WITHOUT_FAMILY();
    family_.emplace(std::vector<std::string>{"a", "b", "c"});
    // b has more memory but a load; c less memory and none: both meet the node's requirements,
    // and c's idle link ranks it first.
    start_signing_gate(*family_, "b", mesh_port_args(*family_, "b"),
                       mesh_figures("A100", 81920, 64, 32, 0.25));
    start_signing_gate(*family_, "c", mesh_port_args(*family_, "c"),
                       mesh_figures("L4", 24576, 16, 8, 0.0));
    start_signing_gate(*family_, "a", {}, mesh_peers(*family_, {"b", "c"}));
    std::ofstream(family_->gate_dir("a") / "graphs" / "spread.toml")
        << "[graph]\nid = \"spread\"\n\n[graph.env]\n"
        << "b = \"" << family_->endpoint("b") << "\"\n"
        << "c = \"" << family_->endpoint("c") << "\"\n"
        << R"(
[[nodes]]
id = "here"
[nodes.operation]
name = "log.info"
[nodes.operation.params]
message = "ran on a"

[[nodes]]
id = "on-b"
gate = "b"
depends_on = ["here"]
[nodes.operation]
name = "log.info"
[nodes.operation.params]
message = "ran on b"

[[nodes]]
id = "anywhere"
gate = "auto"
depends_on = ["here"]
[nodes.compute_requirements]
min_ram_gb = 8
[nodes.operation]
name = "log.info"
[nodes.operation.params]
message = "ran where the family ranks best"
)";
  }

  // Runs the graph on a and follows it to its end; its last status.
  bj::value run_spread() {
    const bj::value started = family_->ask("a", "graph.execute", {{"graph_id", "spread"}});
    const auto* result = started.as_object().if_contains("result");
    if (result == nullptr || !result->is_object() ||
        !result->as_object().contains("execution_id")) {
      return started;
    }
    const bj::value execution = result->at("execution_id");
    bj::value status;
    for (const auto until = deadline_in(120s); std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      status = family_->ask("a", "graph.status", {{"execution_id", execution}});
      if (status.at("result").at("state") != "running") break;
    }
    return status;
  }

  std::optional<Family> family_;
};

TEST_F(GraphDispatch, NodesRunOnBAndOnTheBestGateAndACutOffBFailsItsNodeAndRollsBack) {
  const bj::value done = run_spread();
  EXPECT_EQ(done.at("result").at("state"), "completed") << done << family_->log_tail("a");
  EXPECT_TRUE(family_->log_shows("b", "📝 ran on b")) << family_->log_tail("b");
  EXPECT_TRUE(family_->log_shows("c", "📝 ran where the family ranks best"))
      << family_->log_tail("c");
  EXPECT_TRUE(family_->log_shows("a", "   ✓ Node on-b completed on gate 'b'"))
      << family_->log_tail("a");
  EXPECT_TRUE(
      family_->log_shows("a", "🧬 Daroruradu dispatch: node 'anywhere' → gate 'c' (score=4, )"))
      << family_->log_tail("a");

  family_->partition("b");
  const std::size_t before = family_->log("a").size();
  const bj::value failed = run_spread();
  EXPECT_EQ(failed.at("result").at("state"), "failed") << failed;
  EXPECT_EQ(failed.at("result").at("failed_nodes"), bj::array{"on-b"}) << failed;
  EXPECT_EQ(failed.at("result").at("completed_nodes"), (bj::array{"here", "anywhere"})) << failed;
  // The rollback's lines are all written once its last one is.
  EXPECT_TRUE(family_->log_shows("a", "🔄 Rollback pass complete")) << family_->log_tail("a");
  const std::string after = family_->log("a").substr(before);
  const auto failure = after.find(
      fmt::format("on-b: Cross-gate execution failed for node 'on-b' on gate 'b': request to {} "
                  "timed out after 30000ms",
                  family_->endpoint("b")));
  EXPECT_NE(failure, std::string::npos) << after;
  // The nodes that completed are walked back, the last first.
  const auto rollback = after.find("🔄 Starting graph rollback (reverse topological order)");
  ASSERT_NE(rollback, std::string::npos) << after;
  const auto anywhere =
      after.find("Rollback: node anywhere (log.info) — no reverse action", rollback);
  const auto here = after.find("Rollback: node here (log.info) — no reverse action", rollback);
  EXPECT_NE(anywhere, std::string::npos) << after;
  EXPECT_NE(here, std::string::npos) << after;
  EXPECT_LT(anywhere, here) << after;
  EXPECT_NE(after.find("🔄 Rollback pass complete", rollback), std::string::npos) << after;
}

}  // namespace
}  // namespace halvex::test_support::family
