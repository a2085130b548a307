#include "handlers/composition/composition_health.hpp"

#include "support/io_run.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::composition_handlers {
namespace {

namespace bj = boost::json;
using lifecycle_manager::LifecycleState;

struct Vantle {
  std::string name;
  std::vector<std::string> capabilities;  // empty: registered without a deployment node
  bool active = true;
};

class CompositionHealth : public ::testing::Test {
 protected:
  CompositionHealth() { handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1"); }

  // The default path has nobody behind it, so a mesh probe fails and the fallback is what gets
  // tested. Pass a socket to have the probe answered.
  void manage(const Vantle& vantle, const std::string& socket = "/nonexistent/halvex-test.sock") {
    std::optional<neural_graph::GraphNode> node;
    if (!vantle.capabilities.empty()) {
      node.emplace();
      node->id = vantle.name;
      node->capabilities = vantle.capabilities;
    }
    handlers_.lifecycle.register_vantle(vantle.name, socket, std::nullopt, std::move(node));
    // An inactive vantle stays in the state that registration gave it.
    if (!vantle.active) return;
    handlers_.lifecycle.vantles()->write([&](auto& map) {
      // The entry must exist already, since at throws for an unknown name; registration therefore
      // comes first.
      map.at(vantle.name).state = LifecycleState::Active{base::now_utc(), base::now_utc()};
    });
  }

  bj::value health(bj::value params = nullptr) {
    boost::asio::io_context io;
    auto answer = test_support::run(io, handle_composition_health(handlers_, std::move(params)));
    // A failed call is recorded without ending the test, and the caller then gets JSON null.
    EXPECT_TRUE(answer);
    return answer ? *answer : bj::value();
  }

  CompositionHandlers handlers_;
};

TEST_F(CompositionHealth, NothingManagedIsNothingInPlace) {
  // The parameters sent here have no effect on the answer. With no mesh vantle there is no
  // "detail" member either, just the status.
  EXPECT_EQ(bj::serialize(health(bj::parse(R"({"anything":[1]})"))),
            R"({"capabilities_count":0,"deploy_graph":"unknown","healthy":false,)"
            R"("subsystems":{"mesh":{"status":"unavailable"},"nest":"unavailable",)"
            R"("node":"unavailable","tower":"unavailable"}})");
}

// One line for a health answer: the parts, the mesh detail, health and deployment graph.
std::string summary(const bj::value& answer) {
  const bj::value& parts = answer.at("subsystems");
  const bj::object& mesh = parts.at("mesh").as_object();
  std::string line = "tower " + std::string(parts.at("tower").as_string()) + ", node " +
                     std::string(parts.at("node").as_string()) + ", nest " +
                     std::string(parts.at("nest").as_string()) + ", mesh " +
                     std::string(mesh.at("status").as_string());
  // The detail is present only when some vantle provides the mesh and is active, so it is looked
  // up without demanding it.
  if (const bj::value* detail = mesh.if_contains("detail")) {
    line += " (" + std::string(detail->as_string()) + ")";
  }
  line += answer.at("healthy").as_bool() ? ", healthy, " : ", unhealthy, ";
  return line + std::string(answer.at("deploy_graph").as_string());
}

TEST_F(CompositionHealth, JudgesEachPartByTheStatesOfItsVantles) {
  struct Case {
    std::vector<Vantle> vantles;
    // The last word follows the number of active vantles, not their capabilities: in these cases
    // none or one gives "unknown", two "tower_atomic", three "nucleus_simple" and five
    // "nucleus_complete". The case with a, b, c and an inactive d therefore counts three. Health
    // needs both tower and mesh to be ok, which is why five active vantles without either are
    // still unhealthy.
    std::string expected;
  };
  // Sockets are missing, so a probed mesh falls back to the provider's liveness.
  const std::vector<Case> cases = {
      {{{"lyrion", {"crypto.encrypt", "discovery.query"}}},
       "tower ok, node unavailable, nest unavailable, mesh ok (process_alive_mesh_unprobed), "
       "healthy, unknown"},
      {{{"lyrion", {"crypto.encrypt", "discovery.query"}, false}},
       "tower degraded, node unavailable, nest unavailable, mesh degraded, unhealthy, unknown"},
      // No dot, or an upper-case first letter: no part.
      {{{"a", {"crypto", "network", "Crypto.sign", "Storage.put"}}},
       "tower unavailable, node unavailable, nest unavailable, mesh unavailable, unhealthy, "
       "unknown"},
      // A "network." vantle makes the mesh but is not asked: nobody to probe.
      {{{"a", {"crypto.sign"}}, {"b", {"network.route"}}},
       "tower ok, node unavailable, nest unavailable, mesh ok (process_alive), healthy, "
       "tower_atomic"},
      // One inactive vantle degrades its part; node and nest leave health alone.
      {{{"a", {"crypto.sign"}},
        {"b", {"relay.x"}},
        {"c", {"compute.run"}},
        {"d", {"compute.run"}, false}},
       "tower ok, node degraded, nest unavailable, mesh ok (process_alive_mesh_unprobed), "
       "healthy, nucleus_simple"},
      {{{"a", {"storage.put", "braid.x"}},
        {"b", {"inference.run"}},
        {"c", {}},
        {"d", {}},
        {"e", {}}},
       "tower unavailable, node ok, nest ok, mesh unavailable, unhealthy, nucleus_complete"},
      // Vantles without a node count as active vantles; inactive ones do not.
      {{{"a", {}}, {"b", {}}, {"c", {}, false}, {"d", {}, false}},
       "tower unavailable, node unavailable, nest unavailable, mesh unavailable, unhealthy, "
       "tower_atomic"},
  };
  for (const Case& c : cases) {
    // A new manager for each case, as vantles from the previous one would otherwise count in its
    // states and totals.
    handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1");
    for (const Vantle& vantle : c.vantles) manage(vantle);
    const bj::value answer = health();
    EXPECT_EQ(summary(answer), c.expected) << bj::serialize(answer);
    // Despite its name the member counts vantles, inactive ones included: the first case has one
    // vantle with two capabilities and expects 1.
    EXPECT_EQ(answer.at("capabilities_count"), c.vantles.size()) << c.expected;
  }
}

TEST_F(CompositionHealth, ReadsTheMeshAnswerForItsPeerCountAndStatus) {
  // A whole number of zero or more in "peer_count" is used as it is; -1, 2.0 and "3" all become
  // null. The length of "peers" counts only when "peer_count" is absent, so an explicit null is
  // not replaced by it. The status is ok with at least one peer or with the exact text "ok" or
  // "healthy", which is why zero peers can be ok while "Healthy" is degraded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"peer_count":3})", R"("peer_count":3,"status":"ok")"},
      {R"({"peers":["a","b"]})", R"("peer_count":2,"status":"ok")"},
      {R"({"peer_count":0,"status":"healthy"})", R"("peer_count":0,"status":"ok")"},
      {R"({"peer_count":0})", R"("peer_count":0,"status":"degraded")"},
      {R"({"peer_count":"3","status":"ok"})", R"("peer_count":null,"status":"ok")"},
      {R"({"peer_count":-1})", R"("peer_count":null,"status":"degraded")"},
      {R"({"peer_count":2.0})", R"("peer_count":null,"status":"degraded")"},
      {R"({"peer_count":null,"peers":["a"]})", R"("peer_count":null,"status":"degraded")"},
      {R"({"status":"Healthy"})", R"("peer_count":null,"status":"degraded")"},
      {R"(["a","b"])", R"("peer_count":null,"status":"degraded")"},
      {R"(7)", R"("peer_count":null,"status":"degraded")"},
  };
  for (const auto& [answer, expected] : cases) {
    // The mesh's answer is passed through whole as "mesh_state", even when it is an array or a
    // number. Parsing and serializing it again gives the expected text the same spacing as the
    // result.
    EXPECT_EQ(bj::serialize(mesh_member_of_answer(bj::parse(answer))),
              R"({"detail":"mesh_probed","mesh_state":)" + bj::serialize(bj::parse(answer)) + "," +
                  expected + "}")
        << answer;
  }
}

TEST_F(CompositionHealth, AsksTheActiveMeshProviderForItsStatus) {
  test_support::TempDir dir;
  const std::string socket = (dir.path() / "lyrion.sock").string();
  auto lyrion = test_support::start_standin(
      "lyrion", socket, bj::parse(R"({"methods":{"mesh.status":{"result":{"peer_count":3}}}})"));
  // The same capabilities as in the first case of the state test, but with a socket that answers,
  // so the detail changes to "mesh_probed" and the peer count appears.
  manage({"lyrion", {"crypto.encrypt", "discovery.query"}}, socket);
  EXPECT_EQ(bj::serialize(health()),
            R"({"capabilities_count":1,"deploy_graph":"unknown","healthy":true,)"
            R"("subsystems":{"mesh":{"detail":"mesh_probed","mesh_state":{"peer_count":3},)"
            R"("peer_count":3,"status":"ok"},"nest":"unavailable","node":"unavailable",)"
            R"("tower":"ok"}})");
}

}  // namespace
}  // namespace halvex::composition_handlers
