/*
 * Runs handle_lifecycle_composition against vantles in chosen states and pins the JSON it answers.
 * The fixture owns the handlers; deploy() puts vantles into their lifecycle manager, and
 * dashboard() runs the handler coroutine to its end and returns the answer. Vantles have to be
 * deployed before dashboard() is called, because the answer shows the records as they stand then.
 * The tests go from an empty manager, through grouping and health arithmetic, to the full content
 * of rows and edges.
 */
#include "handlers/lifecycle/dashboard.hpp"

#include "base/json/write.hpp"
#include "support/io_run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::lifecycle_handlers {
namespace {

namespace bj = boost::json;
using lifecycle_manager::ApoptosisReason;
using lifecycle_manager::LifecycleState;

class LifecycleDashboard : public ::testing::Test {
 protected:
  LifecycleDashboard() { handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1"); }

  // A vantle in `state`, deployed from a node declaring `capabilities` when it has any.
  void deploy(const std::string& name, LifecycleState state,
              std::vector<std::string> capabilities = {},
              std::vector<std::string> depends_on = {}) {
    std::optional<neural_graph::GraphNode> node;
    if (!capabilities.empty() || !depends_on.empty()) {
      node.emplace();
      node->id = name;
      node->capabilities = std::move(capabilities);
      node->depends_on = std::move(depends_on);
    }
    handlers_.lifecycle.register_vantle(name, "/run/" + name + ".sock", std::nullopt,
                                        std::move(node));
    // Registration takes no state, so the wanted one is written over the new record; at() throws
    // if the name was not recorded.
    handlers_.lifecycle.vantles()->write([&](auto& map) { map.at(name).state = std::move(state); });
  }

  bj::value dashboard() {
    boost::asio::io_context io;
    auto answer = test_support::run(io, handle_lifecycle_composition(handlers_, nullptr));
    EXPECT_TRUE(answer);
    return answer ? *answer : bj::value();
  }

  LifecycleHandlers handlers_;
};

TEST_F(LifecycleDashboard, EmptyCompositionIsHealthy) {
  // With nothing managed the ratio is 1.0 and healthy, whereas vantles of which none is active
  // give 0.0 and unhealthy.
  EXPECT_EQ(halvex::json::to_text(dashboard()),
            R"({"active":[],"active_count":0,"capabilities_live":[],"composition_healthy":true,)"
            R"("dead":[],"dead_count":0,"degraded":[],"degraded_count":0,"dependency_graph":[],)"
            R"("health_ratio":1.0,"total":0})");
}

TEST_F(LifecycleDashboard, StatesChooseTheGroupAndActiveShareTheVerdict) {
  const LifecycleState active = LifecycleState::Active{};
  const LifecycleState dead = LifecycleState::Dead{{}, "gone"};
  const LifecycleState apoptosis = LifecycleState::Apoptosis{ApoptosisReason::user_request(), {}};
  const LifecycleState incubating = LifecycleState::Incubating{{}, 30000};
  struct Case {
    std::vector<LifecycleState> states;
    std::size_t active, degraded, dead;
    double ratio;
    bool healthy;
  };
  // Apoptosis counts as dead, Germinating and Incubating as degraded. The ratio is active over
  // total: 2 of 4 gives 0.5 and is still healthy, 1 of 3 is not.
  const std::vector<Case> cases = {
      {{active, active, dead, incubating}, 2, 1, 1, 0.5, true},
      {{active, LifecycleState::Degraded{}, apoptosis}, 1, 1, 1, 1.0 / 3.0, false},
      {{LifecycleState::Germinating{}, incubating}, 0, 2, 0, 0.0, false},
      {{active}, 1, 0, 0, 1.0, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case gets a new manager, since the names v0, v1 and so on repeat and leftovers would
    // raise the total.
    handlers_.lifecycle = lifecycle_manager::LifecycleManager::make("f1");
    for (std::size_t v = 0; v < c.states.size(); ++v) deploy("v" + std::to_string(v), c.states[v]);
    const bj::value result = dashboard();
    EXPECT_EQ(result.at("active").as_array().size(), c.active) << i;
    EXPECT_EQ(result.at("active_count"), c.active) << i;
    EXPECT_EQ(result.at("degraded").as_array().size(), c.degraded) << i;
    EXPECT_EQ(result.at("degraded_count"), c.degraded) << i;
    EXPECT_EQ(result.at("dead").as_array().size(), c.dead) << i;
    EXPECT_EQ(result.at("dead_count"), c.dead) << i;
    EXPECT_EQ(result.at("total"), c.states.size()) << i;
    // as_double() needs a JSON double, so a whole ratio must be stored as 1.0 and not as the
    // integer 1.
    EXPECT_EQ(result.at("health_ratio").as_double(), c.ratio) << i;
    EXPECT_EQ(result.at("composition_healthy"), c.healthy) << i;
  }
  EXPECT_EQ(halvex::json::to_text(bj::value(1.0 / 3.0)), "0.3333333333333333");
}

TEST_F(LifecycleDashboard, RowsCarryCapabilitiesHealthAndDependencyEdges) {
  deploy("ferrox", LifecycleState::Active{}, {"crypto.sign", "crypto.encrypt"});
  // This dead vantle's discovery.query is still expected in capabilities_live, and crypto.sign,
  // which ferrox declares too, appears there once.
  deploy("lyrion", LifecycleState::Dead{{}, "gone"}, {"discovery.query", "crypto.sign"});
  deploy("corlath", LifecycleState::Incubating{{}, 30000}, {}, {"ferrox", "ghost"});
  deploy("vimble", LifecycleState::Germinating{});
  handlers_.lifecycle.vantles()->write([](auto& map) {
    // In order: uptime, resurrections, health failures, latency and requests served. The health
    // object of a row has the first four, so 99 does not show up in it.
    map.at("ferrox").metrics = {7, 2, 1, 15, 99};
  });

  const bj::value result = dashboard();
  EXPECT_EQ(result.at("capabilities_live"),
            bj::parse(R"(["crypto.encrypt","crypto.sign","discovery.query"])"));
  // Within one vantle the edges keep its depends_on order, a vantle nobody manages included.
  EXPECT_EQ(result.at("dependency_graph"),
            bj::parse(R"([{"from":"ferrox","to":"corlath"},{"from":"ghost","to":"corlath"}])"));

  const auto& active = result.at("active").as_array();
  ASSERT_EQ(active.size(), 1u);
  // Registering corlath filled depended_by here. The capabilities keep their declared order, while
  // capabilities_live is sorted, and the 1970 times come from the default Active{}.
  EXPECT_EQ(halvex::json::to_text(active[0]),
            R"({"capabilities":["crypto.sign","crypto.encrypt"],"depended_by":["corlath"],)"
            R"("depends_on":[],"health":{"health_failures":1,"last_health_latency_ms":15,)"
            R"("resurrection_count":2,"total_uptime_secs":7},"name":"ferrox","state":"active",)"
            R"("state_details":{"last_health_check":"1970-01-01T00:00:00+00:00",)"
            R"("since":"1970-01-01T00:00:00+00:00"}})");
  // Rows are picked by name, so the order within the group is left open; the else branch is
  // corlath.
  for (const auto& row : result.at("degraded").as_array()) {
    if (row.at("name") == "vimble") {
      EXPECT_EQ(row.at("capabilities"), bj::array());
      EXPECT_EQ(row.at("state_details"), bj::object());
    } else {
      EXPECT_EQ(row.at("depends_on"), bj::parse(R"(["ferrox","ghost"])"));
    }
  }
  EXPECT_EQ(result.at("dead").at(0).at("state"), "dead");
}

}  // namespace
}  // namespace halvex::lifecycle_handlers
