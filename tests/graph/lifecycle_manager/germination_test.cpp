/*
 * Covers how vantles enter the lifecycle records: by a client's registration, by a launch from a
 * binary, or by a discovery refresh. A registration checks the name, finds room or makes it by
 * giving up another record, stores the vantle, and brings the `depended_by` lists into line with
 * `depends_on`. The tests then read copies through the manager and captured log lines, and write
 * to the shared map directly where a state cannot be reached by registering. The last test stands
 * apart and fixes the text forms of states and reasons.
 */
#include "base/log_targets.hpp"
#include "base/plain_name.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/refused_names.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace halvex::lifecycle_manager {
namespace {

using Strings = std::vector<std::string>;

// The node's id is fixed and differs from the names used for registration, which shows that a
// record is named by the argument and not by its node.
neural_graph::GraphNode node_depending_on(Strings depends_on) {
  neural_graph::GraphNode node;
  node.id = "node";
  node.depends_on = std::move(depends_on);
  return node;
}

class GerminationTest : public ::testing::Test {
 protected:
  // The manager is a member and so is made before this body runs; the variable affects only what
  // is read from the environment later.
  GerminationTest() { env_.set("HALVEX_SOCKET_DIR", dir_.path().string()); }

  ManagedVantle record(const std::string& name) const {
    auto found = manager_.get_vantle(name);
    // A missing record throws with its name, so the test fails there instead of reading an empty
    // optional. What comes back is a copy, so tests must call this again to see later changes.
    if (!found) throw std::runtime_error("no record " + name);
    return *found;
  }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
  test_logs::LogCapture log_{std::string(base::log_targets::kLifecycleManagerGermination)};
  LifecycleManager manager_ = LifecycleManager::make("f1");
};

TEST_F(GerminationTest, RegistersAnIncubatingRecordWithTheNodesDependencies) {
  manager_.register_vantle("b", "/s/b.sock", std::nullopt, std::nullopt);
  // Taken just before the registration, this gives a lower bound for the record's start time.
  const auto before = base::now_utc();
  manager_.register_vantle("a", "/s/a.sock", 4242u, node_depending_on({"b", "c"}));

  const ManagedVantle a = record("a");
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.family_id, "f1");
  EXPECT_EQ(a.socket_path, "/s/a.sock");
  EXPECT_EQ(a.pid, 4242u);
  EXPECT_EQ(a.pid_origin, PidOrigin::kReported);
  EXPECT_EQ(a.depends_on, (Strings{"b", "c"}));
  EXPECT_TRUE(a.depended_by.empty());
  ASSERT_TRUE(a.deployment_node);
  EXPECT_EQ(a.deployment_node->id, "node");
  // These fields belong to a launch, a discovered node or a respawn, so a plain registration
  // leaves them unset.
  EXPECT_FALSE(a.binary_path || a.node_id || a.launch_index || a.last_resurrection);
  const auto* incubating = a.state.get_if<LifecycleState::Incubating>();
  ASSERT_NE(incubating, nullptr);
  EXPECT_EQ(incubating->timeout_ms, 30000u);
  EXPECT_GE(incubating->started_at, before);
  EXPECT_EQ(a.health_config, HealthConfig{});
  EXPECT_EQ(a.resurrection_config, ResurrectionConfig{});
  EXPECT_EQ(a.metrics, VantleMetrics{});
  EXPECT_FALSE(a.is_virtual());

  EXPECT_EQ(record("b").depended_by, (Strings{"a"}));
  // Naming a dependency does not create a record for it: c stays unknown until it is registered
  // itself. The name is kept in a's `depends_on`, which is how c finds its dependent later.
  EXPECT_FALSE(manager_.get_vantle("c"));
  EXPECT_TRUE(record("b").is_virtual());
  EXPECT_TRUE(log_.has(spdlog::level::info, "🌱 Registered vantle: a (incubating)"));

  // The dependency registered later picks up its dependent at its own registration's rebuild.
  manager_.register_vantle("c", "/s/c.sock", std::nullopt, std::nullopt);
  EXPECT_EQ(record("c").depended_by, (Strings{"a"}));
}

TEST_F(GerminationTest, RegistersALaunchedVantleRestartableFromItsBinary) {
  // The two launches differ in their pid: lyrion has one and keeps the origin it was given, while
  // corlath has none.
  manager_.register_launched_vantle("lyrion", "/s/lyrion.sock", 77u, "/bin/lyrion", "lyrion-node",
                                    PidOrigin::kStartedByHalvex);
  manager_.register_launched_vantle("corlath", "/s/corlath.sock", std::nullopt, "/bin/corlath",
                                    "corlath", PidOrigin::kStartedByHalvex);

  const ManagedVantle lyrion = record("lyrion");
  EXPECT_EQ(lyrion.binary_path, std::filesystem::path("/bin/lyrion"));
  EXPECT_EQ(lyrion.node_id, "lyrion-node");
  EXPECT_EQ(lyrion.pid, 77u);
  EXPECT_EQ(lyrion.pid_origin, PidOrigin::kStartedByHalvex);
  EXPECT_FALSE(lyrion.deployment_node);
  // A launch carries no deployment node, so there is nothing to take dependencies from.
  EXPECT_TRUE(lyrion.depends_on.empty());
  EXPECT_TRUE(lyrion.state.is<LifecycleState::Incubating>());
  EXPECT_FALSE(lyrion.is_virtual());
  // Without a pid there is no process whose origin could count.
  EXPECT_EQ(record("corlath").pid_origin, PidOrigin::kReported);
  EXPECT_TRUE(
      log_.has(spdlog::level::info, "🌱 Registered vantle: lyrion (binary-launch, supervised)"));
}

TEST_F(GerminationTest, RefusesANameThatIsNotPlain) {
  for (const std::string& name : test_support::refused_names()) {
    SCOPED_TRACE(name);
    // Both ways in are tried with each refused name, since a check on one alone would leave the
    // other open. The error must be the very text plain_name_problem gives for that name.
    const auto found = manager_.register_vantle(name, "/s/x.sock", 1u, node_depending_on({}));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), base::plain_name_problem("name", name));
    const auto launched =
        manager_.register_launched_vantle(name, "/s/x.sock", std::nullopt, "/bin/true", "node");
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), base::plain_name_problem("name", name));
  }
  // A refused name leaves no record and no success line, so the check comes before anything is
  // stored.
  EXPECT_TRUE(manager_.list_vantles().empty());
  EXPECT_EQ(log_.count(spdlog::level::info, "🌱 Registered vantle: "), 0u);
}

// Every record passes one insert, which holds the gate's own names out of the records: a record
// "neural-api" would be given the server's socket and supervised as a vantle.
TEST_F(GerminationTest, RefusesANameTheGatesOwnNamesReserve) {
  for (const std::string name : {"neural-api", "x-halvex-neural"}) {
    SCOPED_TRACE(name);
    const std::string refusal =
        "Vantle name '" + name + "' is reserved for this gate's own Neural API";
    const auto found = manager_.register_vantle(name, "/s/x.sock", 1u, node_depending_on({}));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), refusal);
    const auto launched =
        manager_.register_launched_vantle(name, "/s/x.sock", std::nullopt, "/bin/true", "node");
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), refusal);
  }
  EXPECT_TRUE(manager_.list_vantles().empty());
  EXPECT_EQ(log_.count(spdlog::level::info, "🌱 Registered vantle: "), 0u);
  // Only the reserved names themselves are held back: `neural`, a part of one of them, is
  // accepted.
  ASSERT_TRUE(manager_.register_vantle("neural", "/s/x.sock", 1u, std::nullopt));
  EXPECT_EQ(manager_.list_vantles().size(), 1u);
}

TEST_F(GerminationTest, ARepeatedRegistrationReplacesTheRecordWhole) {
  manager_.register_vantle("b", "/s/b.sock", std::nullopt, std::nullopt);
  manager_.register_vantle("a", "/s/a.sock", 1u, node_depending_on({"b"}));
  const std::uint64_t first = record("a").registration;
  // Puts values in the record that a registration would not give, so the checks below can tell a
  // record that was replaced from one that was merely updated.
  manager_.vantles()->write([](auto& vantles) {
    auto& a = vantles.at("a");
    a.state = LifecycleState::Active{base::now_utc(), base::now_utc()};
    a.metrics.health_failures = 2;
    a.last_resurrection = base::now_utc();
  });

  manager_.register_vantle("a", "/s/a2.sock", std::nullopt, std::nullopt);

  const ManagedVantle a = record("a");
  // The registration number changes whenever a record is replaced, which tells the new record from
  // the old one although the name is the same.
  EXPECT_NE(a.registration, first);
  EXPECT_TRUE(a.state.is<LifecycleState::Incubating>());
  EXPECT_EQ(a.metrics, VantleMetrics{});
  EXPECT_FALSE(a.pid || a.last_resurrection);
  EXPECT_EQ(a.socket_path, "/s/a2.sock");
  // The new record names no dependencies, so a has to leave b's list as well; a leftover entry
  // would let b's stop reach a.
  EXPECT_TRUE(record("b").depended_by.empty());
  EXPECT_EQ(manager_.list_vantles().size(), 2u);
}

// A discovery run's refresh learns the socket and keeps everything a stop, a reaping, a probe or
// a respawn relies on; only a record found again after it died incubates afresh.
TEST_F(GerminationTest, ARefreshKeepsThePidTheLaunchPositionAndTheDependencies) {
  manager_.register_vantle("b", "/s/b.sock", std::nullopt, std::nullopt);
  manager_.register_launched_vantle("a", "/s/a.sock", 41u, "/bin/a", "node-a",
                                    PidOrigin::kStartedByHalvex);
  manager_.register_vantle("c", "/s/c.sock", std::nullopt, node_depending_on({"a"}));
  // A launch takes no dependencies, so the link from a to b is written by hand. That bypasses the
  // upkeep done by a registration, and b's list does not yet contain a.
  manager_.vantles()->write([](auto& vantles) {
    auto& a = vantles.at("a");
    a.launch_index = 3;
    a.depends_on = {"b"};
    a.state = LifecycleState::Active{base::now_utc(), base::now_utc()};
    a.metrics.health_failures = 2;
  });
  // Needed after the direct write: it derives `depended_by` from `depends_on` and so puts a into
  // b's list before the refresh is tried.
  manager_.rebuild_depended_by();
  const std::uint64_t first = record("a").registration;

  ASSERT_TRUE(manager_.register_vantle("a", "/s/a2.sock", std::nullopt, std::nullopt,
                                       Reregistration::kRefresh));

  const ManagedVantle a = record("a");
  EXPECT_EQ(a.socket_path, "/s/a2.sock");
  EXPECT_TRUE(a.state.is<LifecycleState::Active>());
  EXPECT_EQ(a.metrics.health_failures, 2u);
  EXPECT_EQ(a.pid, 41u);
  EXPECT_EQ(a.pid_origin, PidOrigin::kStartedByHalvex);
  EXPECT_EQ(a.launch_index, 3u);
  EXPECT_EQ(a.binary_path, "/bin/a");
  EXPECT_EQ(a.node_id, "node-a");
  // The number stays the same because a refresh updates the record in place, unlike a plain
  // registration.
  EXPECT_EQ(a.registration, first);
  EXPECT_EQ(a.depends_on, Strings{"b"});
  EXPECT_EQ(a.depended_by, Strings{"c"});
  EXPECT_EQ(record("b").depended_by, Strings{"a"});

  // An executable the refresh found is learnt; a new name is registered as ever.
  ASSERT_TRUE(manager_.register_launched_vantle("a", "/s/a3.sock", std::nullopt, "/bin/a2", "a",
                                                PidOrigin::kReported, Reregistration::kRefresh));
  // Of the launch data only the executable is taken over. The node id offered is `a`, but `node-a`
  // stays, and the absent pid does not clear 41.
  EXPECT_EQ(record("a").binary_path, "/bin/a2");
  EXPECT_EQ(record("a").node_id, "node-a");
  EXPECT_EQ(record("a").pid, 41u);
  // The state is set directly, so the record is dead without a stop having run and its launch
  // position and pid are still there.
  manager_.vantles()->write([](auto& vantles) {
    vantles.at("a").state = LifecycleState::Dead{base::now_utc(), "stopped"};
  });
  ASSERT_TRUE(manager_.register_vantle("a", "/s/a3.sock", std::nullopt, std::nullopt,
                                       Reregistration::kRefresh));
  // For a dead record the refresh starts a new life: it incubates again with its failure count
  // cleared, yet keeps its launch position, so a shutdown still stops it in its old turn.
  EXPECT_TRUE(record("a").state.is<LifecycleState::Incubating>());
  EXPECT_EQ(record("a").metrics.health_failures, 0u);
  EXPECT_EQ(record("a").launch_index, 3u);
  ASSERT_TRUE(
      manager_.register_vantle("d", "/s/d.sock", 7u, std::nullopt, Reregistration::kRefresh));
  EXPECT_EQ(record("d").pid, 7u);
  EXPECT_NE(record("d").registration, first);
}

// A registration anew of a vantle whose process halvex started keeps that process under the
// record, whatever pid the registration reports: the stops find it there. A pid reported over a
// pid that was itself only reported is taken as ever.
TEST_F(GerminationTest, ARegistrationAnewKeepsTheProcessHalvexStarted) {
  // The origin of the old pid decides. A process started by halvex keeps 41 whether nothing, 41 or
  // 99 is reported, and only the differing 99 draws a warning. Where 41 was itself only reported,
  // 99 replaces it without one.
  const struct {
    std::string label;
    PidOrigin old_origin;
    std::optional<std::uint32_t> reported;
    std::uint32_t kept;
    bool warns;
  } cases[] = {
      {"no pid", PidOrigin::kStartedByHalvex, std::nullopt, 41u, false},
      {"the same pid", PidOrigin::kStartedByHalvex, 41u, 41u, false},
      {"another pid", PidOrigin::kStartedByHalvex, 99u, 41u, true},
      {"over a reported pid", PidOrigin::kReported, 99u, 99u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    // A name of its own for each case: the record before it holds a process of its own.
    const std::string name = "orph-" + std::to_string(&c - cases);
    manager_.register_launched_vantle(name, "/s/orph.sock", 41u, "/bin/orph", name, c.old_origin);

    // This is a plain registration, not a refresh, so the rest of the record is made anew and the
    // held process is the exception.
    ASSERT_TRUE(manager_.register_vantle(name, "/s/orph.sock", c.reported, std::nullopt));

    const ManagedVantle orph = record(name);
    EXPECT_EQ(orph.pid, c.kept);
    EXPECT_EQ(orph.pid_origin, c.old_origin);
    // The flag on the record has to agree with the pid's origin, also after the record has been
    // replaced.
    EXPECT_EQ(orph.started_by_halvex, c.old_origin == PidOrigin::kStartedByHalvex);
    EXPECT_EQ(log_.has(spdlog::level::warn,
                       "⚠️ " + name +
                           " registered anew with PID 99: the process halvex started (PID 41) "
                           "stays under its record; PID 99 is not recorded"),
              c.warns);
    EXPECT_EQ(log_.count(spdlog::level::warn, ""), c.warns ? 1u : 0u);
  }
}

TEST_F(GerminationTest, RebuildsDependentsOncePerOccurrence) {
  // x names itself and y twice; z names a vantle nobody registered.
  manager_.register_vantle("y", "/s/y.sock", std::nullopt, std::nullopt);
  // A dependency listed twice counts twice, and a vantle may name itself. From {x, y, y} the list
  // of x gets one x and the list of y gets two.
  manager_.register_vantle("x", "/s/x.sock", std::nullopt, node_depending_on({"x", "y", "y"}));
  manager_.register_vantle("z", "/s/z.sock", std::nullopt, node_depending_on({"y", "ghost"}));

  EXPECT_EQ(record("x").depended_by, (Strings{"x"}));
  auto y_dependents = record("y").depended_by;
  // Sorting makes the comparison depend on how often a name occurs and not on the order of the
  // list.
  std::sort(y_dependents.begin(), y_dependents.end());
  EXPECT_EQ(y_dependents, (Strings{"x", "x", "z"}));
  EXPECT_FALSE(manager_.get_vantle("ghost"));
}

// A pid that names no process this test could harm: nothing signals it, and it is past pid_t.
constexpr std::uint32_t kNoSuchPid = 4'000'000'000u;

// Registers `count` vantles that halvex started and supervises, "keeper-0" on.
void fill_with_keepers(LifecycleManager& manager, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "keeper-" + std::to_string(i);
    // Throwing stops the calling test. A gtest assertion here would leave only this helper, and
    // the test would go on with a registry that is not full.
    if (!manager.register_launched_vantle(name, "/s/k.sock", kNoSuchPid, "/bin/true", name,
                                          PidOrigin::kStartedByHalvex)) {
      throw std::runtime_error("keeper not registered");
    }
  }
}

// Only when every record is a vantle that halvex started and supervises is a new name refused.
TEST_F(GerminationTest, RefusesANewNamePastTheBoundAndStillReplacesAKnownOne) {
  fill_with_keepers(manager_, LifecycleManager::kMaxManagedVantles);
  // The keepers' own registration lines are dropped here, so the count of zero below speaks of the
  // refused name alone.
  log_.clear();
  const std::string refused =
      "Lifecycle registry is full (at most 4096 vantles); vantle 'one-too-many' not registered";
  const auto found = manager_.register_vantle("one-too-many", "/s/x.sock", std::nullopt,
                                              node_depending_on({"keeper-1"}));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), refused);
  const auto launched =
      manager_.register_launched_vantle("one-too-many", "/s/x.sock", 7u, "/bin/true", "node");
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), refused);
  EXPECT_FALSE(manager_.get_vantle("one-too-many"));
  // The refused vantle named keeper-1 as a dependency. That list is still empty, so a refusal
  // comes before the dependents are touched.
  EXPECT_TRUE(record("keeper-1").depended_by.empty());
  EXPECT_EQ(log_.count(spdlog::level::info, "🌱 Registered vantle: "), 0u);

  // A name already managed is registered again: the map does not grow.
  ASSERT_TRUE(manager_.register_vantle("keeper-7", "/s/v7.sock", std::nullopt,
                                       node_depending_on({"keeper-1"})));
  EXPECT_EQ(record("keeper-7").socket_path, "/s/v7.sock");
  EXPECT_EQ(record("keeper-1").depended_by, (Strings{"keeper-7"}));
  EXPECT_EQ(manager_.list_vantles().size(), LifecycleManager::kMaxManagedVantles);
}

// Which record a full registry gives up for a new name: a dead one first, then, of those halvex
// did not start, one never seen alive (the earliest registered first), then the one seen alive
// least recently (found healthy by a check, or met by discovery); never one that halvex started
// and supervises. The keepers, registered before everything else, are the oldest records of each
// case.
TEST_F(GerminationTest, AFullRegistryGivesUpADeadRecordThenTheLeastRecentlySeenUnsupervisedOne) {
  enum class Step {
    kRegister,  // a client registers it
    kFound,     // discovery meets it answering
    kLaunch,    // halvex started it
    kSeen,      // a check finds it healthy
    kDie,       // apoptosis
    kExhaust,   // its resurrection attempts run out
  };
  // The steps run in order and the newcomer then needs a place. In the first case `old` was
  // registered earlier and never seen, yet `dead` goes, because death outranks both age and
  // origin. In the third, b was seen before a, so b goes although a was registered first. In the
  // fifth, a's second registration makes a record without a sighting, which puts it ahead of b.
  const struct {
    std::string label;
    std::vector<std::pair<Step, std::string>> steps;
    std::optional<std::string> gives_way;  // none: the newcomer is refused
  } cases[] = {
      {"a dead record goes first, even one that halvex started and saw",
       {{Step::kRegister, "old"},
        {Step::kLaunch, "dead"},
        {Step::kSeen, "dead"},
        {Step::kDie, "dead"}},
       "dead"},
      {"then one never seen alive, the earliest registered first",
       {{Step::kRegister, "seen"},
        {Step::kSeen, "seen"},
        {Step::kRegister, "b"},
        {Step::kRegister, "c"}},
       "b"},
      {"then the one seen alive least recently",
       {{Step::kRegister, "a"}, {Step::kRegister, "b"}, {Step::kSeen, "b"}, {Step::kSeen, "a"}},
       "b"},
      {"discovery meeting a vantle is a sighting",
       {{Step::kRegister, "a"}, {Step::kRegister, "b"}, {Step::kFound, "a"}},
       "b"},
      {"a client's registration again is a new record, not a sighting",
       {{Step::kRegister, "a"},
        {Step::kRegister, "b"},
        {Step::kSeen, "a"},
        {Step::kSeen, "b"},
        {Step::kRegister, "a"}},
       "a"},
      {"a vantle halvex started is passed over however long unseen",
       {{Step::kLaunch, "started"}, {Step::kRegister, "a"}, {Step::kSeen, "a"}},
       "a"},
      {"one whose resurrection ran out stays while halvex holds the process it started",
       {{Step::kLaunch, "given-up"}, {Step::kExhaust, "given-up"}, {Step::kRegister, "a"}},
       "a"},
      {"every record supervised", {{Step::kLaunch, "started"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    boost::asio::io_context io;
    LifecycleManager manager = LifecycleManager::make("f1");
    // A set, because a name may occur in several steps but takes only one place. The first case
    // has four steps and two names, so 4094 keepers fill the rest and the registry is exactly
    // full.
    std::set<std::string> specials;
    for (const auto& step : c.steps) specials.insert(step.second);
    fill_with_keepers(manager, LifecycleManager::kMaxManagedVantles - specials.size());
    for (const auto& [step, name] : c.steps) {
      const std::filesystem::path socket = dir_.path() / (name + ".sock");
      switch (step) {
        case Step::kRegister:
          ASSERT_TRUE(manager.register_vantle(name, socket, std::nullopt, std::nullopt));
          break;
        case Step::kFound:
          // A refresh differs from a client's registration in that it counts as a sighting, even
          // for a record that was registered without one.
          ASSERT_TRUE(manager.register_vantle(name, socket, std::nullopt, std::nullopt,
                                              Reregistration::kRefresh));
          break;
        case Step::kLaunch:
          ASSERT_TRUE(manager.register_launched_vantle(name, socket, kNoSuchPid, "/bin/true", name,
                                                       PidOrigin::kStartedByHalvex));
          break;
        case Step::kSeen:
          std::filesystem::remove(socket);  // left by an earlier case
          test_support::make_dead_socket(socket);
          ASSERT_TRUE(test_support::run(io, manager.check_vantle_health(name)));
          // The sighting matters only if the check really succeeded, so the state is confirmed
          // before the case goes on.
          ASSERT_TRUE(manager.get_vantle(name)->state.is<LifecycleState::Active>());
          break;
        case Step::kDie:
          test_support::run(io, manager.apoptosis(name, ApoptosisReason::user_request()));
          ASSERT_TRUE(manager.get_vantle(name)->state.is<LifecycleState::Dead>());
          break;
        case Step::kExhaust:
          // With no attempts allowed, the resurrection below gives up at once. The record ends in
          // the apoptosis state and not in the dead one, and so does not count as a dead record
          // when room is needed.
          manager.vantles()->write([&](LifecycleManager::VantleMap& vantles) {
            ManagedVantle& record = vantles.at(name);
            record.state = LifecycleState::Degraded{base::now_utc(), "test", 0};
            record.resurrection_config.max_attempts = 0;
          });
          ASSERT_TRUE(test_support::run(io, manager.resurrect(name)));
          ASSERT_TRUE(manager.get_vantle(name)->state.is<LifecycleState::Apoptosis>());
          break;
      }
    }
    // If the setup left a free place, nothing would have to give way and the case would prove
    // nothing.
    ASSERT_EQ(manager.list_vantles().size(), LifecycleManager::kMaxManagedVantles);

    const auto registered =
        manager.register_vantle("newcomer", "/s/newcomer.sock", std::nullopt, std::nullopt);

    // Holds for both outcomes: either one record goes and one comes, or the newcomer is refused
    // and nothing moves.
    EXPECT_EQ(manager.list_vantles().size(), LifecycleManager::kMaxManagedVantles);
    if (c.gives_way) {
      ASSERT_TRUE(registered) << registered.error().message();
      EXPECT_TRUE(manager.get_vantle("newcomer"));
    } else {
      ASSERT_FALSE(registered);
      EXPECT_EQ(registered.error().message(),
                "Lifecycle registry is full (at most 4096 vantles); vantle 'newcomer' not "
                "registered");
      EXPECT_FALSE(manager.get_vantle("newcomer"));
    }
    for (const std::string& name : specials) {
      // When no record is expected to give way, the empty optional is unequal to any name, so the
      // comparison demands that all the special records are still there.
      EXPECT_EQ(manager.get_vantle(name).has_value(), name != c.gives_way) << name;
    }
    EXPECT_TRUE(manager.get_vantle("keeper-0"));
  }
}

// The record that gives way leaves the dependents lists as if it had never been registered, and
// the vantles that name it wait for it again.
TEST_F(GerminationTest, ARecordThatGivesWayLeavesTheDependentsARebuildGives) {
  // Leaves exactly three places, for `gone`, `stays` and `names-it`, so the next new name must
  // push one out.
  fill_with_keepers(manager_, LifecycleManager::kMaxManagedVantles - 3);
  // `gone` is linked in both directions: it names a keeper, itself and a vantle not yet
  // registered, and the two registered next name it. Giving it up therefore has to clean several
  // lists.
  manager_.register_vantle("gone", "/s/gone.sock", std::nullopt,
                           node_depending_on({"keeper-0", "gone", "stays"}));
  manager_.register_vantle("stays", "/s/stays.sock", std::nullopt, node_depending_on({"gone"}));
  manager_.register_vantle("names-it", "/s/n.sock", std::nullopt, node_depending_on({"gone"}));
  // The list is in name order and not in order of registration, since `stays` was registered
  // before `names-it`.
  ASSERT_EQ(record("gone").depended_by, (Strings{"gone", "names-it", "stays"}));
  // Respawns assigned them socket paths, which go with their records.
  const auto assigned = [&](const std::string& name) {
    // Assignments are keyed by name and family together, for example `gone-f1`.
    return manager_.socket_nucleation()->read([&](const SocketNucleation& nucleation) {
      return nucleation.assignments.contains(name + "-f1");
    });
  };
  manager_.socket_nucleation()->write([](SocketNucleation& nucleation) {
    for (const char* name : {"gone", "stays", "keeper-0"}) {
      host::assign_socket_in_runtime_dir(nucleation, name, "f1");
    }
  });

  // None of the three has been seen alive and none was started by halvex, so the earliest
  // registered, `gone`, is the one to go.
  ASSERT_TRUE(manager_.register_vantle("newcomer", "/s/x.sock", std::nullopt, std::nullopt));

  EXPECT_FALSE(manager_.get_vantle("gone"));
  EXPECT_FALSE(assigned("gone"));
  EXPECT_TRUE(assigned("stays"));
  EXPECT_TRUE(assigned("keeper-0"));
  EXPECT_TRUE(log_.has(spdlog::level::info,
                       "Lifecycle registry is full (at most 4096 vantles); vantle 'gone' "
                       "(incubating) gives way to 'newcomer'"));
  // `gone` was the only dependent of both keeper-0 and `stays`, so both lists must now be empty; a
  // leftover entry would name a vantle without a record.
  EXPECT_TRUE(record("keeper-0").depended_by.empty());
  EXPECT_TRUE(record("stays").depended_by.empty());
  const auto dependents = [&] {
    std::map<std::string, Strings> lists;
    // Keyed by name, so two snapshots compare equal whatever order the records are listed in.
    for (const ManagedVantle& vantle : manager_.list_vantles()) {
      lists[vantle.name] = vantle.depended_by;
    }
    return lists;
  };
  // Taken before the rebuild, which overwrites the lists. Equality shows that the upkeep done
  // while giving up a record reaches the same result as deriving the lists from scratch.
  const auto after = dependents();
  manager_.rebuild_depended_by();
  EXPECT_EQ(after, dependents());

  // Registered again (and pushing out the least recently seen: "stays"), it finds the vantle that
  // still names it.
  ASSERT_TRUE(manager_.register_vantle("gone", "/s/gone.sock", std::nullopt, std::nullopt));
  EXPECT_FALSE(manager_.get_vantle("stays"));
  EXPECT_FALSE(assigned("stays"));
  // `stays` named `gone` too but has just left, and the new `gone` does not name itself, so one
  // dependent remains.
  EXPECT_EQ(record("gone").depended_by, (Strings{"names-it"}));
}

// A registration updates only the lists it touches; after each one, every record's dependents
// are what a rebuild from all records gives.
TEST_F(GerminationTest, EachRegistrationLeavesTheDependentsARebuildGives) {
  // The steps build on one another and must keep their order. After the first three, a's
  // dependents are a and c, and b's are a twice and c; the later steps take these links away again
  // or turn them round.
  const struct {
    std::string name;
    Strings depends_on;
    bool launched = false;
  } steps[] = {
      {"c", {"a", "b"}},           // neither registered yet
      {"a", {"a", "b", "b"}},      // finds c waiting for it, names itself
      {"b", {}},                   // finds a twice and c
      {"c", {"b"}},                // replaced: leaves a's list
      {"a", {}},                   // replaced: its own entry and b's go
      {"d", {"c", "ghost", "c"}},  // ghost has no record
      {"b", {"d"}},
      {"ghost", {"ghost"}},
      {"c", {}, true},  // from a binary: no dependencies
      {"d", {}},
  };
  const auto dependents = [&] {
    std::map<std::string, Strings> lists;
    for (const ManagedVantle& record : manager_.list_vantles()) {
      lists[record.name] = record.depended_by;
    }
    return lists;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.launched) {
      ASSERT_TRUE(manager_.register_launched_vantle(step.name, "/s/x.sock", std::nullopt,
                                                    "/bin/true", step.name));
    } else {
      ASSERT_TRUE(manager_.register_vantle(step.name, "/s/x.sock", std::nullopt,
                                           node_depending_on(step.depends_on)));
    }
    const auto registered = dependents();
    // The rebuild also corrects the lists, so a fault in one step would not carry over, and the
    // trace names the step that caused it.
    manager_.rebuild_depended_by();
    EXPECT_EQ(registered, dependents());
  }
  EXPECT_EQ(record("ghost").depended_by, (Strings{"ghost"}));
  // d's last registration dropped its own dependencies but not its dependents: b still names d, so
  // b stays in the list.
  EXPECT_EQ(record("d").depended_by, (Strings{"b"}));
}

TEST_F(GerminationTest, ReadsAreSnapshots) {
  manager_.register_vantle("a", "/s/a.sock", std::nullopt, std::nullopt);
  // Changes to the returned vector or to the optional touch copies alone. To change a record, the
  // other tests go through vantles()->write.
  auto copies = manager_.list_vantles();
  ASSERT_EQ(copies.size(), 1u);
  copies[0].metrics.health_failures = 9;
  auto copy = manager_.get_vantle("a");
  copy->pid = 5;

  EXPECT_EQ(record("a").metrics.health_failures, 0u);
  EXPECT_FALSE(record("a").pid);
  EXPECT_FALSE(manager_.get_vantle("unknown"));
}

TEST(LifecycleDebugText, ShowsReasonsAndStatesAsLogLinesDo) {
  const auto at = base::parse_rfc3339("2024-05-01T12:00:00.250Z").value();
  // Text inside a state is quoted and escaped, so a reason holding `"x"` shows `\"x\"` and cannot
  // be mistaken for the end of the field. The time keeps its milliseconds, and the JSON name is
  // the lower-case name of the state without its fields.
  const struct {
    LifecycleState state;
    const char* text;
    const char* json_name;
  } cases[] = {
      {LifecycleState::Germinating{}, "Germinating", "germinating"},
      {LifecycleState::Incubating{at, 30000},
       "Incubating { started_at: 2024-05-01T12:00:00.250Z, timeout_ms: 30000 }", "incubating"},
      {LifecycleState::Active{at, at},
       "Active { since: 2024-05-01T12:00:00.250Z, last_health_check: 2024-05-01T12:00:00.250Z }",
       "active"},
      {LifecycleState::Degraded{at, "Socket \"x\" gone", 2},
       "Degraded { since: 2024-05-01T12:00:00.250Z, reason: \"Socket \\\"x\\\" gone\", "
       "resurrection_attempts: 2 }",
       "degraded"},
      {LifecycleState::Apoptosis{ApoptosisReason::dependency_death("fer\"rox"), at},
       "Apoptosis { reason: DependencyDeath(\"fer\\\"rox\"), started_at: "
       "2024-05-01T12:00:00.250Z }",
       "apoptosis"},
      {LifecycleState::Dead{at, "SystemShutdown"},
       "Dead { since: 2024-05-01T12:00:00.250Z, reason: \"SystemShutdown\" }", "dead"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.debug_form().text(), c.text);
    EXPECT_EQ(c.state.json_name(), c.json_name);
  }

  // Only the dependency reason carries a value, and it follows the same quoting: the three
  // characters a, backslash, b come out with the backslash doubled. A dead record's reason and the
  // log lines of a stop use this text, so a change here shows there too.
  const struct {
    ApoptosisReason reason;
    const char* text;
  } reasons[] = {
      {ApoptosisReason::user_request(), "UserRequest"},
      {ApoptosisReason::ecosystem_health(), "EcosystemHealth"},
      {ApoptosisReason::resource_pressure(), "ResourcePressure"},
      {ApoptosisReason::dependency_death("a\\b"), "DependencyDeath(\"a\\\\b\")"},
      {ApoptosisReason::resurrection_exhausted(), "ResurrectionExhausted"},
      {ApoptosisReason::system_shutdown(), "SystemShutdown"},
  };
  for (const auto& c : reasons) EXPECT_EQ(c.reason.text(), c.text);
}

}  // namespace
}  // namespace halvex::lifecycle_manager
