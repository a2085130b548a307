/*
 * Drives the three lifecycle handlers (resurrect, apoptosis and shutdown-all) against one manager
 * held by the fixture, then checks the answer, the state left behind and the log lines. call()
 * turns JSON text into a value and runs the handler's coroutine to its end, so state() and
 * dead_reason() read a settled result. The manager and the log capture last for a whole test: a
 * loop over several calls registers its vantles again and clears the log in each round, since a
 * line from an earlier round could otherwise satisfy a later check.
 */
#include "handlers/lifecycle/transitions.hpp"

#include "base/log_targets.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvex::lifecycle_handlers {
namespace {

namespace bj = boost::json;
using lifecycle_manager::LifecycleManager;
using lifecycle_manager::LifecycleState;
using Handler = boost::asio::awaitable<base::Result<bj::value>> (*)(const LifecycleHandlers&,
                                                                    bj::value);

// The constructor body runs once the members are built, so dir_ already has a path there. Members
// are destroyed in reverse order: handlers_ goes first, while the directory, the log capture and
// the environment scope still exist.
class LifecycleTransitions : public ::testing::Test {
 protected:
  LifecycleTransitions() {
    // Set before the manager is made, so that whatever make() takes from the environment already
    // points into the temporary directory.
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
    handlers_.lifecycle = LifecycleManager::make("f1");
  }

  // Empty text stands for a null value, because bj::parse rejects an empty document; the text
  // "null" reaches the handler as the same value. Anything else must be valid JSON, or parse
  // throws before the handler runs.
  base::Result<bj::value> call(Handler handler, std::string_view params) {
    boost::asio::io_context io;
    bj::value value = params.empty() ? bj::value(nullptr) : bj::parse(params);
    return test_support::run(io, handler(handlers_, std::move(value)));
  }

  // A vantle with no process; with `depends_on`, through a deployment node.
  void add(const std::string& name, std::vector<std::string> depends_on = {}) {
    // Stays empty without dependencies, so the manager is then given no node at all rather than a
    // node with an empty list.
    std::optional<neural_graph::GraphNode> node;
    if (!depends_on.empty()) {
      node.emplace();
      node->id = name;
      node->depends_on = std::move(depends_on);
    }
    handlers_.lifecycle.register_vantle(name, dir_.path() / (name + ".sock"), std::nullopt,
                                        std::move(node));
  }
  // The name must be registered: value() is taken without a check.
  LifecycleState state(const std::string& name) const {
    return handlers_.lifecycle.get_vantle(name).value().state;
  }
  std::string dead_reason(const std::string& name) const {
    // Held in a local because get_if returns a pointer into it; calling get_if on the temporary
    // would leave that pointer dangling.
    const LifecycleState current = state(name);
    const auto* dead = current.get_if<LifecycleState::Dead>();
    return dead ? dead->reason : "not dead";
  }

  test_env::EnvScope env_;
  test_env::TempDir dir_;
  test_logs::LogCapture log_{std::string(base::log_targets::kHandlersLifecycleTransitions)};
  LifecycleHandlers handlers_;
};

TEST_F(LifecycleTransitions, UnusableParamsAreRefusedBeforeAnythingHappens) {
  add("v");
  // A null value counts as no parameters. Any other value without a string "name" is told that the
  // name is missing, whether it is an array, a bare string or an object holding a number; a valid
  // "reason" beside it does not help.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Missing parameters"},
      {"null", "Missing parameters"},
      {"[]", "Missing 'name' parameter"},
      {R"("v")", "Missing 'name' parameter"},
      {R"({})", "Missing 'name' parameter"},
      {R"({"name":5})", "Missing 'name' parameter"},
      {R"({"name":null,"reason":"user_request"})", "Missing 'name' parameter"},
  };
  for (const Handler handler :
       {Handler{&handle_lifecycle_resurrect}, Handler{&handle_lifecycle_apoptosis}}) {
    for (const auto& [params, message] : cases) {
      const auto answer = call(handler, params);
      ASSERT_FALSE(answer) << params;
      EXPECT_EQ(answer.error().message(), message) << params;
    }
  }
  // After all 14 calls (7 inputs through 2 handlers) the vantle is still as registered and not one
  // line was logged, so the refusal comes before the request is announced.
  EXPECT_TRUE(state("v").is<LifecycleState::Incubating>());
  EXPECT_TRUE(log_.lines().empty());
}

// The answer and the record can differ. "Resource_Pressure" is echoed as given but recorded as
// UserRequest, because reasons match by exact case and spacing; a reason that is absent or not a
// string becomes "user_request" in the answer too.
TEST_F(LifecycleTransitions, ApoptosisRecordsTheRecognisedReasonAndEchoesTheText) {
  struct Case {
    std::string reason_member;  // the "reason" member as JSON, empty for none
    std::string answered;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {R"("ecosystem_health")", "ecosystem_health", "EcosystemHealth"},
      {R"("resource_pressure")", "resource_pressure", "ResourcePressure"},
      {R"("system_shutdown")", "system_shutdown", "SystemShutdown"},
      {R"("user_request")", "user_request", "UserRequest"},
      {R"("Resource_Pressure")", "Resource_Pressure", "UserRequest"},
      {R"("system_shutdown ")", "system_shutdown ", "UserRequest"},
      {R"("")", "", "UserRequest"},
      {"7", "user_request", "UserRequest"},
      {"null", "user_request", "UserRequest"},
      {"", "user_request", "UserRequest"},
  };
  for (const Case& c : cases) {
    // The round before left "v" dead, so it is registered again to give this call a vantle to end.
    add("v");
    log_.clear();
    // A member of 7 gives {"name":"v","reason":7}, while an empty member leaves the key out
    // altogether.
    const std::string params = c.reason_member.empty()
                                   ? R"({"name":"v"})"
                                   : R"({"name":"v","reason":)" + c.reason_member + "}";
    const auto answer = call(&handle_lifecycle_apoptosis, params);
    ASSERT_TRUE(answer) << params;
    bj::object expected{{"initiated", "v"}, {"reason", c.answered}, {"state", "apoptosis"}};
    // Comparing serialized text also pins the order of the keys, which comparing two objects would
    // ignore.
    EXPECT_EQ(bj::serialize(*answer), bj::serialize(expected)) << params;
    EXPECT_EQ(dead_reason("v"), c.recorded) << params;
    EXPECT_TRUE(log_.has(spdlog::level::info, "💀 Apoptosis requested for v: " + c.recorded))
        << params;
  }
}

// The named vantle keeps the requested reason while its dependents record DependencyDeath with its
// name. An unregistered name gets the same successful answer, and no record is created for it.
TEST_F(LifecycleTransitions, ApoptosisTakesDependentsAlongAndAnswersAnUnknownNameAlike) {
  add("r");
  add("a", {"r"});
  add("b", {"r"});
  const auto answer =
      call(&handle_lifecycle_apoptosis, R"({"name":"r","reason":"resource_pressure"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(dead_reason("r"), "ResourcePressure");
  EXPECT_EQ(dead_reason("a"), "DependencyDeath(\"r\")");
  EXPECT_EQ(dead_reason("b"), "DependencyDeath(\"r\")");

  const auto ghost = call(&handle_lifecycle_apoptosis, R"({"name":"ghost"})");
  ASSERT_TRUE(ghost);
  EXPECT_EQ(bj::serialize(*ghost),
            R"({"initiated":"ghost","reason":"user_request","state":"apoptosis"})");
  EXPECT_FALSE(handlers_.lifecycle.get_vantle("ghost"));
}

TEST_F(LifecycleTransitions, ResurrectAnswersEachOutcomeOfTheManager) {
  // Incubating: the manager has nothing to do and still succeeds.
  add("calm");
  // Dead with a binary that cannot be started: the attempt fails.
  handlers_.lifecycle.register_launched_vantle("broken", dir_.path() / "broken.sock", std::nullopt,
                                               dir_.path() / "no-such-binary", "broken");
  // The state is written straight into the map, as no process exists that could die. With the
  // death stamped as now, the zero base delay keeps a waiting time from coming before the attempt.
  handlers_.lifecycle.vantles()->write([](LifecycleManager::VantleMap& vantles) {
    auto& broken = vantles.at("broken");
    broken.state = LifecycleState::Dead{base::now_utc(), "UserRequest"};
    broken.resurrection_config.base_delay = std::chrono::nanoseconds(0);
  });

  // Names are case-sensitive: only "calm" is registered. The handler still succeeds as a call and
  // carries the problem in an "error" member, after logging the request.
  const auto unknown = call(&handle_lifecycle_resurrect, R"({"name":"Calm"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(bj::serialize(*unknown), R"({"error":"Vantle not found: Calm"})");
  EXPECT_TRUE(log_.has(spdlog::level::info, "🔄 Resurrection requested for: Calm"));

  const auto calm = call(&handle_lifecycle_resurrect, R"({"name":"calm","extra":1})");
  ASSERT_TRUE(calm);
  EXPECT_EQ(bj::serialize(*calm),
            R"({"message":"Resurrection initiated. Monitor lifecycle.status for progress.",)"
            R"("requested":"calm","status":"triggered"})");
  EXPECT_TRUE(log_.has(spdlog::level::info, "✅ Resurrection triggered for calm"));
  EXPECT_TRUE(state("calm").is<LifecycleState::Incubating>());

  const auto broken = call(&handle_lifecycle_resurrect, R"({"name":"broken"})");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->at("status"), "failed");
  EXPECT_EQ(broken->at("requested"), "broken");
  // The wording depends on why the launch failed, so the test asks only that it is not empty and
  // that the log repeats the same text.
  const std::string error(broken->at("error").as_string());
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(log_.has(spdlog::level::warn, "⚠️ Resurrection failed for broken: " + error));
}

TEST_F(LifecycleTransitions, ShutdownStopsEveryVantleKeepsTheRecordsAndIgnoresParams) {
  for (const std::string params : {"", R"({"anything":true})"}) {
    add("r");
    add("d", {"r"});
    log_.clear();
    const auto answer = call(&handle_lifecycle_shutdown_all, params);
    ASSERT_TRUE(answer) << params;
    EXPECT_EQ(bj::serialize(*answer),
              R"({"message":"All vantles have been shut down","shutdown":"complete"})");
    EXPECT_TRUE(log_.has(spdlog::level::warn, "🛑 System-wide shutdown requested"));
    // Both vantles stay listed though dead. It is 2 in the second round as well, since registering
    // the same names again adds no entries.
    EXPECT_EQ(handlers_.lifecycle.list_vantles().size(), 2u);
    EXPECT_TRUE(state("r").is<LifecycleState::Dead>()) << params;
    EXPECT_TRUE(state("d").is<LifecycleState::Dead>()) << params;
    EXPECT_TRUE(handlers_.lifecycle.shutdown()->read([](bool down) { return down; }));
  }
}

}  // namespace
}  // namespace halvex::lifecycle_handlers
