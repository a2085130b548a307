/*
 * Drives apoptosis and system shutdown on records without a process, and reads the outcome from
 * two places: the captured log gives the order of the stops, and the records give the final state
 * and reason. Tests add vantles through the fixture, run the coroutine on its io_context, then
 * compare. Dependents are stopped before what they depend on, so the order in which vantles are
 * added and linked shapes the expected sequence.
 */
#include "base/log_targets.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace halvex::lifecycle_manager {
namespace {

using Strings = std::vector<std::string>;

// The vantles whose apoptosis opened, in order, with the reason each was stopped for.
Strings apoptosis_openings(const test_logs::LogCapture& log) {
  Strings openings;
  constexpr std::string_view kPrefix = "💀 Initiating apoptosis for ";
  // Lines with other messages are passed over; what is left after the prefix has the form `name:
  // reason`, in logging order.
  for (const auto& line : log.lines()) {
    if (line.message.starts_with(kPrefix)) openings.push_back(line.message.substr(kPrefix.size()));
  }
  return openings;
}

class ApoptosisTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so manager_ already exists when the variable is
  // set. Only reads made after that point see the temporary directory.
  ApoptosisTest() { env_.set("HALVEX_SOCKET_DIR", dir_.path().string()); }

  // A vantle with no process, depending on `depends_on`.
  void add(const std::string& name, Strings depends_on = {}) {
    std::optional<neural_graph::GraphNode> node;
    // A vantle without dependencies is registered with no node at all, not with a node whose list
    // is empty.
    if (!depends_on.empty()) {
      node.emplace();
      node->id = name;
      node->depends_on = std::move(depends_on);
    }
    manager_.register_vantle(name, dir_.path() / (name + ".sock"), std::nullopt, std::move(node));
  }

  ManagedVantle record(const std::string& name) const { return manager_.get_vantle(name).value(); }
  std::string dead_reason(const std::string& name) const {
    const ManagedVantle vantle = record(name);
    // A record in another state yields "not dead", so a comparison fails with readable text
    // instead of dereferencing null.
    const auto* dead = vantle.state.get_if<LifecycleState::Dead>();
    return dead ? dead->reason : "not dead";
  }

  void run(boost::asio::awaitable<void> task) { test_support::run(io_, std::move(task)); }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
  test_logs::LogCapture log_{std::string(base::log_targets::kLifecycleManagerApoptosis)};
  boost::asio::io_context io_;
  LifecycleManager manager_ = LifecycleManager::make("f1");
};

TEST_F(ApoptosisTest, StopsTheDeepestDependentsFirst) {
  // a and b depend on r (r's depended_by lists a, then b); c depends on a.
  add("r");
  add("a", {"r"});
  add("b", {"r"});
  add("c", {"a"});
  ASSERT_EQ(record("r").depended_by, (Strings{"a", "b"}));

  // The walk goes from r to a and on to c, stops c, then a, then takes b, and stops r last. Each
  // dependent carries the name of the vantle that pulled it down, so c names a and not r.
  run(manager_.apoptosis("r", ApoptosisReason::resource_pressure()));

  EXPECT_EQ(apoptosis_openings(log_),
            (Strings{"c: DependencyDeath(\"a\")", "a: DependencyDeath(\"r\")",
                     "b: DependencyDeath(\"r\")", "r: ResourcePressure"}));
  EXPECT_EQ(dead_reason("c"), "DependencyDeath(\"a\")");
  EXPECT_EQ(dead_reason("a"), "DependencyDeath(\"r\")");
  EXPECT_EQ(dead_reason("b"), "DependencyDeath(\"r\")");
  EXPECT_EQ(dead_reason("r"), "ResourcePressure");
  EXPECT_EQ(log_.count(spdlog::level::info, "💀 r apoptosis complete"), 1u);
}

TEST_F(ApoptosisTest, StopsEachVantleOfACycleOnce) {
  add("r", {"s"});
  add("s", {"r"});

  // r and s are each other's dependents. Stopping r leads to s, whose dependent r is already being
  // handled and is not entered again; without that the walk would not end.
  run(manager_.apoptosis("r", ApoptosisReason::user_request()));

  EXPECT_EQ(apoptosis_openings(log_), (Strings{"s: DependencyDeath(\"r\")", "r: UserRequest"}));
  EXPECT_EQ(dead_reason("s"), "DependencyDeath(\"r\")");
}

TEST_F(ApoptosisTest, AnUnknownNameChangesNothing) {
  add("a");
  // The opening line is logged even for a name without a record; the completion line is not, and
  // the other vantle stays incubating.
  run(manager_.apoptosis("ghost", ApoptosisReason::user_request()));

  EXPECT_TRUE(log_.has(spdlog::level::info, "💀 Initiating apoptosis for ghost: UserRequest"));
  EXPECT_TRUE(log_.has(spdlog::level::warn, "⚠️ Vantle not found for apoptosis: ghost"));
  EXPECT_FALSE(log_.contains("apoptosis complete"));
  EXPECT_TRUE(record("a").state.is<LifecycleState::Incubating>());
}

TEST_F(ApoptosisTest, ADeadVantleDiesAgainWithTheNewReason) {
  add("a");
  run(manager_.apoptosis("a", ApoptosisReason::user_request()));
  const auto first = std::get<LifecycleState::Dead>(record("a").state.value).since;

  // A dead record is not skipped: its reason is replaced, and its time of death does not move
  // backwards.
  run(manager_.apoptosis("a", ApoptosisReason::ecosystem_health()));

  const ManagedVantle a = record("a");
  const auto* dead = a.state.get_if<LifecycleState::Dead>();
  ASSERT_NE(dead, nullptr);
  EXPECT_EQ(dead->reason, "EcosystemHealth");
  EXPECT_GE(dead->since, first);
}

TEST_F(ApoptosisTest, ShutdownStopsUnlaunchedVantlesFirstThenTheLastLaunched) {
  // Nucleus start launched x, y, z in that order; a client registered w; v depends on w.
  for (const std::string name : {"x", "y", "z"}) add(name);
  add("w");
  add("v", {"w"});
  // Registration through add() gives no launch position, so the positions are written straight
  // into the records.
  manager_.vantles()->write([](auto& vantles) {
    vantles.at("x").launch_index = 0;
    vantles.at("y").launch_index = 1;
    vantles.at("z").launch_index = 2;
  });

  // Vantles without a launch position go first, dependents ahead of what they depend on, and the
  // launched ones follow from the highest index down: z, y, x. Since v is stopped a second time
  // through w, its final reason is the dependency and not the shutdown.
  run(manager_.shutdown_all());

  EXPECT_TRUE(manager_.shutdown()->read([](bool down) { return down; }));
  // v (no dependents) goes before w; w then passes v through apoptosis once more.
  EXPECT_EQ(apoptosis_openings(log_),
            (Strings{"v: SystemShutdown", "v: DependencyDeath(\"w\")", "w: SystemShutdown",
                     "z: SystemShutdown", "y: SystemShutdown", "x: SystemShutdown"}));
  EXPECT_EQ(dead_reason("v"), "DependencyDeath(\"w\")");
  const auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, "🛑 Initiating system-wide shutdown");
  EXPECT_EQ(lines.back().message, "✅ System shutdown complete");
}

TEST_F(ApoptosisTest, ShutdownWithoutVantlesOnlyRaisesTheFlag) {
  // With nothing to stop, the opening and closing lines are still logged, one after the other.
  run(manager_.shutdown_all());

  EXPECT_TRUE(manager_.shutdown()->read([](bool down) { return down; }));
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "🛑 Initiating system-wide shutdown");
  EXPECT_EQ(lines[1].message, "✅ System shutdown complete");
}

}  // namespace
}  // namespace halvex::lifecycle_manager
