// Composition orchestration and deployment results, with the composition health read from a
// lifecycle manager and graph execution replaced by a recorder. With no translation registered,
// every best-effort call is skipped; one pointing at a socket nobody serves is unavailable.

#include "handlers/composition/composition_orchestrate.hpp"
#include "handlers/composition/deploy_result.hpp"

#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvex::composition_handlers {
namespace {

namespace bj = boost::json;
using lifecycle_manager::LifecycleState;

// The stretch of a completed reply between "completed" and "steps", comma included. Both members
// give the same reason because both are sent through "gossip.advertise". As this is a plain
// character pointer, the text before it has to be made a std::string for + to work.
constexpr const char* kAllSkipped =
    R"("deploy_result":{"reason":"gossip.advertise not available","status":"skipped"},)"
    R"("gossip":{"reason":"gossip.advertise not available","status":"skipped"},)";
// Ends without a comma because it is the last member of the reply; the cases add the closing
// brace.
constexpr const char* kVerifySkipped =
    R"("verify":{"reason":"composition.validate not available","status":"skipped"})";

class Orchestration : public ::testing::Test {
 protected:
  Orchestration() {
    handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1");
    handlers_.family_id = "f1";
    // The coroutine reads its captured pointer through the lambda object, so that object must live
    // until the coroutine has finished. Keeping it in the fixture's handlers ensures this, while
    // the parameters are taken by value and belong to the coroutine.
    handlers_.execute_graph =
        [this](bj::value params) -> boost::asio::awaitable<base::Result<bj::value>> {
      // Recorded before the outcome is decided, so a graph that fails also shows up among the
      // runs.
      runs_.push_back(bj::serialize(params));
      if (params.at("graph_id") == "node_atomic_compute") {
        co_return base::ErrorChain::because("Graph not found: node_atomic_compute");
      }
      // The number is the count of runs so far, the current one included: the first gives "run-1".
      // Cases that expect this id need an empty record to start from.
      co_return bj::parse(R"({"execution_id":"run-)" + std::to_string(runs_.size()) + "\"}");
    };
  }

  // An active vantle of one capability.
  void place_active(const std::string& name, const std::string& capability) {
    neural_graph::GraphNode node;
    node.id = name;
    node.capabilities = {capability};
    handlers_.lifecycle.register_vantle(name, "/nonexistent/halvex-test.sock", std::nullopt,
                                        std::move(node));
    // Registration alone does not make a vantle active, and a tier is skipped as healthy only on
    // the strength of active ones.
    handlers_.lifecycle.vantles()->write([&](auto& map) {
      map.at(name).state = LifecycleState::Active{base::now_utc(), base::now_utc()};
    });
  }

  // The answer's JSON text, or "error: " and the failure's message.
  std::string orchestrate(const std::string& params) {
    boost::asio::io_context io;
    const auto answer =
        test_support::run(io, handle_composition_orchestrate(
                                  handlers_, params.empty() ? bj::value() : bj::parse(params)));
    // Success and failure share one string, so a table case can expect either. A test that parses
    // the text as JSON throws on a failure, as "error: " is no valid JSON.
    return answer ? bj::serialize(*answer) : "error: " + answer.error().message();
  }

  std::string deploy_result(const std::string& params) {
    boost::asio::io_context io;
    const auto answer = test_support::run(
        io, handle_deploy_result(handlers_, params.empty() ? bj::value() : bj::parse(params)));
    return answer ? bj::serialize(*answer) : "error: " + answer.error().message();
  }

  CompositionHandlers handlers_;
  std::vector<std::string> runs_;
};

TEST_F(Orchestration, DeploysTierByTierAndStopsAtTheFirstThatCannotStart) {
  struct Case {
    // These decide which tiers already count as healthy: "crypto.sign" does so for the tower and
    // "storage.put" for the nest.
    std::vector<std::pair<std::string, std::string>> active;  // vantle, capability
    std::string params;
    std::string expected;
    // Holds the graph id with the nested parameters, which become {} when the caller gave none. An
    // empty list proves that no graph was started.
    std::vector<std::string> runs;  // the params graph execution got, in order
  };
  // Two kinds of refusal are told apart: a missing name is an error, while an unknown one is a
  // normal answer that lists the names available. Replies that stop early have "completed" false
  // and an "error", and leave out the gossip, verify and deploy result members. In the "nucleus"
  // case the recorder reports success but makes no vantle active, so the tower is still
  // unavailable when the nest is considered and only one graph runs.
  const std::vector<Case> cases = {
      {{}, "", "error: Missing parameters", {}},
      {{}, R"(["tower"])", "error: Missing 'composition' parameter", {}},
      {{}, R"({"composition":null,"name":7})", "error: Missing 'composition' parameter", {}},
      // Names match exactly; nothing is asked or run for an unknown one.
      {{},
       R"({"composition":"Tower"})",
       R"({"available":["tower","nest","node","nucleus"],"error":"Unknown composition: Tower"})",
       {}},
      {{},
       R"({"composition":"tower"})",
       std::string(R"({"completed":true,)") + kAllSkipped +
           R"("steps":[{"action":"executed","composition":"tower",)"
           R"("graph":"tower_atomic_bootstrap","result":{"execution_id":"run-1"}}],)"
           R"("target":"tower",)" +
           kVerifySkipped + "}",
       {R"({"graph_id":"tower_atomic_bootstrap","params":{}})"}},
      // Nested params are passed on as given, null included.
      {{},
       R"({"composition":"tower","params":null})",
       std::string(R"({"completed":true,)") + kAllSkipped +
           R"("steps":[{"action":"executed","composition":"tower",)"
           R"("graph":"tower_atomic_bootstrap","result":{"execution_id":"run-1"}}],)"
           R"("target":"tower",)" +
           kVerifySkipped + "}",
       {R"({"graph_id":"tower_atomic_bootstrap","params":null})"}},
      // Every tier healthy: nothing is started, the run still completes.
      {{{"ferrox", "crypto.sign"}, {"corlath", "storage.put"}},
       R"({"composition":"nest","params":{"a":1}})",
       std::string(R"({"completed":true,)") + kAllSkipped +
           R"("steps":[{"action":"skipped","composition":"tower","reason":"already healthy"},)"
           R"({"action":"skipped","composition":"nest","reason":"already healthy"}],)"
           R"("target":"nest",)" +
           kVerifySkipped + "}",
       {}},
      // A tower started but not yet healthy blocks the next tier.
      {{},
       R"({"composition":"nucleus"})",
       R"({"completed":false,"error":"Composition 'nest' blocked by prerequisites",)"
       R"("steps":[{"action":"executed","composition":"tower","graph":"tower_atomic_bootstrap",)"
       R"("result":{"execution_id":"run-1"}},{"action":"blocked",)"
       R"("blocked_by":["tower=unavailable"],"composition":"nest"}],"target":"nucleus"})",
       {R"({"graph_id":"tower_atomic_bootstrap","params":{}})"}},
      // "composition" that is no text gives way to "name"; a graph that fails stops the run.
      {{{"ferrox", "crypto.sign"}},
       R"({"composition":5,"name":"node","params":{"b":[2]}})",
       R"({"completed":false,)"
       R"("error":"Composition 'node' failed: Graph not found: node_atomic_compute",)"
       R"("steps":[{"action":"skipped","composition":"tower","reason":"already healthy"},)"
       R"({"action":"failed","composition":"node",)"
       R"("error":"Graph not found: node_atomic_compute","graph":"node_atomic_compute"}],)"
       R"("target":"node"})",
       {R"({"graph_id":"node_atomic_compute","params":{"b":[2]}})"}},
  };
  for (const Case& c : cases) {
    // Health comes from the manager, so vantles left from the previous case would make tiers look
    // healthy.
    handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1");
    for (const auto& [name, capability] : c.active) place_active(name, capability);
    // Clearing also starts the run ids at "run-1" again, which the expected texts rely on.
    runs_.clear();
    EXPECT_EQ(orchestrate(c.params), c.expected) << c.params;
    EXPECT_EQ(runs_, c.runs) << c.params;
  }
}

TEST_F(Orchestration, WithoutGraphExecutionAReadyTierFails) {
  // An empty function must be noticed before it is called, since calling one throws. The tier is
  // then reported as a failed step inside a normal reply.
  handlers_.execute_graph = nullptr;
  EXPECT_EQ(orchestrate(R"({"composition":"tower"})"),
            R"({"completed":false,)"
            R"("error":"Composition 'tower' failed: Graph execution is not available",)"
            R"("steps":[{"action":"failed","composition":"tower",)"
            R"("error":"Graph execution is not available","graph":"tower_atomic_bootstrap"}],)"
            R"("target":"tower"})");
}

TEST_F(Orchestration, AnUnreachableProviderIsReportedNotRaised) {
  test_support::TempDir dir;
  const std::string socket = (dir.path() / "nobody.sock").string();
  // Both names now resolve to a provider, but no one has bound the socket path, so the calls are
  // attempted and fail. That is the difference between "unavailable" here and "skipped" in the
  // cases above.
  handlers_.translations->write([&](auto& registry) {
    registry.register_translation("gossip.advertise", "mesh", "mesh.advertise", socket,
                                  std::nullopt, false);
    registry.register_translation("composition.validate", "checker", "check.run", socket,
                                  std::nullopt, false);
  });
  // Makes the tower healthy, so no graph is started and the reply gets as far as the best-effort
  // calls.
  place_active("ferrox", "crypto.sign");
  const auto reply = bj::parse(orchestrate(R"({"composition":"tower"})"));
  // Those calls come after the tiers and do not decide whether the deployment counts as complete.
  EXPECT_EQ(reply.at("completed"), true);
  for (const char* member : {"gossip", "verify", "deploy_result"}) {
    const auto& outcome = reply.at(member).as_object();
    EXPECT_EQ(outcome.at("status"), "unavailable") << member;
    // Only the presence of an error text is checked, as its wording depends on how the connection
    // failed.
    EXPECT_FALSE(outcome.at("error").as_string().empty()) << member;
  }

  // The separate deploy result method uses the same "gossip.advertise" route and reports the
  // failure in the same way, as a status and not an error.
  const auto published = bj::parse(deploy_result("{}"));
  EXPECT_EQ(published.at("status"), "unavailable");
}

TEST_F(Orchestration, DeployResultNeedsParams) {
  EXPECT_EQ(deploy_result(""), "error: Missing parameters");
  // An empty object is enough, since each value has a default; only absent parameters are refused.
  EXPECT_EQ(deploy_result("{}"),
            R"({"reason":"gossip.advertise not available","status":"skipped"})");
}

TEST(DeployResult, ReadsAnyParamsShape) {
  struct Case {
    std::string params;
    DeployResult expected;
  };
  // Reading does not fail on a wrong type but falls back value by value: the composition to
  // "unknown", the tiers to an empty list and the error to nothing. Inside a tier list only the
  // texts are kept, so ["tower",1,null,"nest"] gives two. Success is false only for the boolean
  // false; "no" and null both read as true, and an error text beside it does not change that.
  const std::vector<Case> cases = {
      {"{}", {"unknown", {}, true, std::nullopt}},
      {"[1,2]", {"unknown", {}, true, std::nullopt}},
      {R"({"composition":"nest","tiers":["tower","nest"],"success":true})",
       {"nest", {"tower", "nest"}, true, std::nullopt}},
      {R"({"composition":7,"tiers":["tower",1,null,"nest"],"success":"no","error":"x"})",
       {"unknown", {"tower", "nest"}, true, "x"}},
      {R"({"tiers":"tower","success":false,"error":3})", {"unknown", {}, false, std::nullopt}},
      {R"({"success":null})", {"unknown", {}, true, std::nullopt}},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(read_deploy_result(bj::parse(c.params)) == c.expected) << c.params;
}

TEST(DeployResult, PayloadNamesTheNodeOrFallsBackToTheGate) {
  test_env::EnvScope env;
  // The surrounding environment may have this variable set, which would hide the fallback to the
  // family id.
  env.unset("NODE_ID");
  const DeployResult nest{"nest", {"tower", "nest"}, true, std::nullopt};
  // The whole text is compared, version included, so a new version number in the payload means
  // changing this expectation too. The timestamp is passed in by the caller, which keeps the text
  // fixed, and an absent error is written as null and not left out.
  EXPECT_EQ(bj::serialize(deploy_result_payload("fam", nest, "2026-01-02T03:04:05+00:00")),
            R"({"composition":"nest","error":null,"gate":"fam","node_id":"fam","success":true,)"
            R"("tiers_deployed":["tower","nest"],"timestamp":"2026-01-02T03:04:05+00:00",)"
            R"("version":"4.57.0"})");
  // The variable is read on each call, so setting it now affects the next payload.
  env.set("NODE_ID", "node-7");
  const DeployResult failed{"tower", {}, false, "boom"};
  const auto payload = deploy_result_payload("fam", failed, "t");
  EXPECT_EQ(payload.at("node_id"), "node-7");
  EXPECT_EQ(payload.at("error"), "boom");
  EXPECT_EQ(payload.at("success"), false);
}

}  // namespace
}  // namespace halvex::composition_handlers
