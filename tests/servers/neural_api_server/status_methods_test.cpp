// The server's status methods against servers in different states: registries empty or filled,
// zrqn escalated or optional, sessions held, family id and enforcement set in the environment.
// Results are compared as written text, so the member order is checked too.

#include "servers/neural_api_server/dispatch/status_methods.hpp"

#include "base/log_targets.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/server_test_support.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using server_testing::completed;

namespace asio = boost::asio;
using std::chrono::hours;
using std::chrono::steady_clock;

// Drives one awaitable to its end on an io_context made for this call alone, so the tests can call
// the coroutine handlers like plain functions. The context is destroyed on return, so no work
// queued on it carries over from one call to the next.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  return test_support::run(io, std::move(task));
}

// The environment the methods and the server's construction read, cleared of whatever the
// process was started with.
void clear_method_env(test_env::EnvScope& env, const test_support::TempDir& dir) {
  // The family id has two variable names, and either one alone changes the reported phase, so both
  // have to go. Call this before make_server, since construction reads the environment as well.
  for (const char* name : {"FAMILY_ID", "HALVEX_FAMILY_ID", "HALVEX_ZRQN_ENFORCE",
                           "HALVEX_AUTH_MODE", "IPC_PROTOCOL"}) {
    env.unset(name);
  }
  // The path lies inside the test's own directory and no socket is created there, so a ferrox
  // socket on the machine running the tests cannot influence a result.
  env.set("FERROX_SOCKET", dir.file("ferrox.sock"));
}

// A server whose clock started an hour from now, so that its uptime reads 0.
ServerHandle make_server(const std::string& socket_path) {
  // The weight store lives in memory, so servers of different tests share no routing state and
  // leave none on disk.
  auto router =
      neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                          learned_routing::RoutingPerceptron());
  auto server = NeuralApiServer::create("graphs", "fam", socket_path, std::move(router));
  // Elapsed time is about minus one hour here and is reported as 0. That keeps "uptime_s":0 in the
  // expected texts exact however slowly a test runs; a start of now could read 1 on a loaded
  // machine.
  server->started_at = steady_clock::now() + hours(1);
  return server;
}

// Puts count sessions in the map under one write lock, with the ids session-0, session-1 and so
// on. Because the ids restart at 0 and insert_or_assign replaces, a second call overwrites
// sessions instead of adding to them. A count of 0 leaves the map as it was.
void add_sessions(NeuralApiServer& server, int count) {
  server.zrqn_sessions.write([&](ZrqnSessionMap& sessions) {
    for (int i = 0; i < count; ++i) {
      const std::string id = "session-" + std::to_string(i);
      ZrqnSession session;
      session.session_id = id;
      sessions.insert_or_assign(id, std::move(session));
    }
  });
}

// One server state and the health report it must produce. The flags and the mode are set straight
// on the server, without going through the methods that normally change them, so each state can be
// tested in isolation.
struct HealthCase {
  const char* name;
  bool with_translations;
  bool escalated;
  bool optional;
  OperatingMode mode;
  // The bytes of this name are used as they are, valid UTF-8 or not; one case depends on that.
  std::string socket_file;  // inside the test's directory
  const char* expected;     // "@" stands for the socket path as the report shows it
};

class HealthCheck : public ::testing::TestWithParam<HealthCase> {};

// Builds the server, forces it into the state of the case and compares the whole report as text.
// An added, missing or reordered member therefore fails the test, not just a wrong value.
TEST_P(HealthCheck, ReportsTheServerState) {
  const HealthCase& c = GetParam();
  test_support::TempDir dir;
  test_env::EnvScope env;
  clear_method_env(env, dir);
  // With a family id the environment enforces zrqn; the report must not show it.
  env.set("FAMILY_ID", "fam");
  auto server = make_server(dir.file(c.socket_file));
  server->zrqn_escalated = c.escalated;
  server->zrqn_optional = c.optional;
  server->operating_mode->write([&](OperatingMode& mode) { mode = c.mode; });
  // Three capabilities are spread over two providers, ferrox twice and nestor once. The report has
  // to count them separately: registered_capabilities 3, providers 2.
  if (c.with_translations) {
    server->translations->write([&](capability_translation::TranslationRegistry& registry) {
      registry.register_translation("crypto.encrypt", "ferrox", "encrypt", "/a.sock", std::nullopt,
                                    false);
      registry.register_translation("crypto.decrypt", "ferrox", "decrypt", "/a.sock", std::nullopt,
                                    false);
      registry.register_translation("storage.put", "nestor", "put", "/b.sock", std::nullopt, false);
    });
  }

  std::string expected = c.expected;
  // The byte FF can never occur in UTF-8, so the report shows the replacement character U+FFFD,
  // the bytes EF BF BD, in its place. Valid paths appear unchanged.
  const std::string shown =
      c.socket_file == "bad\xff.sock" ? dir.file("bad\xEF\xBF\xBD.sock") : dir.file(c.socket_file);
  // Each expected text must contain an "@": without one, find returns npos and replace throws
  // std::out_of_range. Only the first is replaced, so an "@" in the directory's own path does no
  // harm.
  expected.replace(expected.find('@'), 1, shown);
  EXPECT_EQ(boost::json::serialize(run(handle_health_check(server))), expected);
}

// The cases fix how the flags combine in this report: zrqn_enforced is true only when escalated is
// set and optional is not, and kavrel_tier follows it. Escalated alone gives true and tier1_clear;
// escalated plus optional gives false and tier0_plain.
INSTANTIATE_TEST_SUITE_P(
    States, HealthCheck,
    ::testing::Values(
        HealthCase{"EmptyRegistryEnvEnforcementNotShown", false, false, false,
                   OperatingMode::Bootstrap, "neural.sock",
                   R"({"composition":{"socket":"@"},"family_id":"fam","mode":"Bootstrap",)"
                   R"("routing":{"pool_idle_connections":0,"providers":0,)"
                   R"("registered_capabilities":0},"security":{"kavrel_tier":"tier0_plain",)"
                   R"("zrqn_enforced":false,"zrqn_optional":false},"status":"alive",)"
                   R"("uptime_s":0,"vantle":"halvex","version":"4.57.0"})"},
        HealthCase{"TranslationsCountedEscalatedCoordinated", true, true, false,
                   OperatingMode::Coordinated, "neural.sock",
                   R"({"composition":{"socket":"@"},"family_id":"fam","mode":"Coordinated",)"
                   R"("routing":{"pool_idle_connections":0,"providers":2,)"
                   R"("registered_capabilities":3},"security":{"kavrel_tier":"tier1_clear",)"
                   R"("zrqn_enforced":true,"zrqn_optional":false},"status":"alive",)"
                   R"("uptime_s":0,"vantle":"halvex","version":"4.57.0"})"},
        HealthCase{"OptionalOverridesEscalation", false, true, true, OperatingMode::Bootstrap,
                   "neural.sock",
                   R"({"composition":{"socket":"@"},"family_id":"fam","mode":"Bootstrap",)"
                   R"("routing":{"pool_idle_connections":0,"providers":0,)"
                   R"("registered_capabilities":0},"security":{"kavrel_tier":"tier0_plain",)"
                   R"("zrqn_enforced":false,"zrqn_optional":true},"status":"alive",)"
                   R"("uptime_s":0,"vantle":"halvex","version":"4.57.0"})"},
        HealthCase{"SocketPathNotUtf8", false, false, false, OperatingMode::Bootstrap,
                   "bad\xff.sock",
                   R"({"composition":{"socket":"@"},"family_id":"fam","mode":"Bootstrap",)"
                   R"("routing":{"pool_idle_connections":0,"providers":0,)"
                   R"("registered_capabilities":0},"security":{"kavrel_tier":"tier0_plain",)"
                   R"("zrqn_enforced":false,"zrqn_optional":false},"status":"alive",)"
                   R"("uptime_s":0,"vantle":"halvex","version":"4.57.0"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Asks the same server twice, before and after its router gets capabilities, so the change in the
// answer can come only from what was done in between.
TEST(HealthReadiness, CountsDistinctCapabilitiesOfTheRouter) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  clear_method_env(env, dir);
  auto server = make_server(dir.file("neural.sock"));
  // A filled translation registry does not make the server ready: readiness counts the router.
  server->translations->write([](capability_translation::TranslationRegistry& registry) {
    registry.register_translation("crypto.encrypt", "ferrox", "encrypt", "/a.sock", std::nullopt,
                                  false);
  });
  EXPECT_EQ(boost::json::serialize(run(handle_health_readiness(server))),
            R"({"mode":"Bootstrap","ready":false,"registered_capabilities":0})");

  auto& router = *server->router;
  // Three registrations yield two capabilities, because crypto is offered by both ferrox and
  // lyrion and counts once. Counting registrations or providers would give 3.
  run(completed(
      router.register_unix_capability("crypto", "ferrox", dir.file("ferrox.sock"), "test")));
  run(completed(
      router.register_unix_capability("crypto", "lyrion", dir.file("lyrion.sock"), "test")));
  run(completed(
      router.register_unix_capability("storage", "nestor", dir.file("nestor.sock"), "test")));
  // The answer repeats the current mode, so changing it here shows that it is read on each call
  // and not kept from construction.
  server->operating_mode->write([](OperatingMode& mode) { mode = OperatingMode::Coordinated; });
  EXPECT_EQ(boost::json::serialize(run(handle_health_readiness(server))),
            R"({"mode":"Coordinated","ready":true,"registered_capabilities":2})");
}

TEST(HealthLiveness, ReportsUptimeWithoutTouchingLockedState) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  clear_method_env(env, dir);
  auto server = make_server(dir.file("neural.sock"));
  // Two hours back gives a known lower bound of 7200 seconds for the uptime.
  const auto started = steady_clock::now() - hours(2);
  // Liveness takes no lock: it answers while the mode and the sessions are write-locked.
  const boost::json::value answer = server->operating_mode->write([&](OperatingMode&) {
    // The call happens inside both write callbacks, while the locks are held. A handler that
    // waited for either lock would hang here and never reach the checks below.
    return server->zrqn_sessions.write(
        [&](ZrqnSessionMap&) { return handle_health_liveness(started); });
  });
  const boost::json::object& object = answer.as_object();
  // Together with the four lookups below, the exact size proves that no further member is present.
  // It is an ASSERT because the lookups make sense only on an object of this shape.
  ASSERT_EQ(object.size(), 4u);
  EXPECT_EQ(object.at("status"), "alive");
  EXPECT_EQ(object.at("vantle"), "halvex");
  EXPECT_EQ(object.at("version"), "4.57.0");
  // The real clock keeps running between taking the start time and answering, so only the lower
  // bound can be checked.
  EXPECT_GE(object.at("uptime_s").to_number<std::uint64_t>(), 7200u);

  // A start one hour ahead makes the elapsed time minus 3600 seconds. In an unsigned count that
  // would wrap to a huge number, so 0 is expected. The fixed 0 also allows the full text, and with
  // it the member order, to be compared.
  EXPECT_EQ(boost::json::serialize(handle_health_liveness(steady_clock::now() + hours(1))),
            R"({"status":"alive","uptime_s":0,"vantle":"halvex","version":"4.57.0"})");
}

TEST(Uptime, WholeSecondsAndNeverNegative) {
  // A fixed point instead of the current time makes the cases independent of the clock. It lies
  // ten hours after the epoch, so the case just before it is still an ordinary time point.
  const steady_clock::time_point start{hours(10)};
  using std::chrono::milliseconds;
  // Parts of a second are cut off, never rounded: 999 ms gives 0 and 61999 ms gives 61. The last
  // case checks that the count does not wrap after a day: 25 hours are 25 * 3600 = 90000 seconds.
  const std::vector<std::pair<steady_clock::duration, std::uint64_t>> cases = {
      {-milliseconds(1), 0},   {milliseconds(0), 0},      {milliseconds(999), 0},
      {milliseconds(1000), 1}, {milliseconds(61999), 61}, {hours(25), 90000}};
  for (const auto& [elapsed, seconds] : cases) {
    EXPECT_EQ(uptime_seconds(start, start + elapsed), seconds)
        << std::chrono::duration_cast<milliseconds>(elapsed).count() << " ms";
  }
}

// One combination of environment, flags and session count with the status it must produce. An
// empty optional means the variable is not set, which is a different case from a set value such as
// "default" or "false".
struct ZrqnCase {
  const char* name;
  std::optional<std::string> family_id;  // FAMILY_ID
  std::optional<std::string> enforce;    // HALVEX_ZRQN_ENFORCE
  bool escalated;
  bool optional;
  int sessions;
  const char* expected;
};

// The cases follow one rule. Enforcement is effective when it is static or escalated, and optional
// is off. The phase is then phase2_enforced; otherwise it is phase2_available with a family id and
// phase1_cleartext without one. Static enforcement needs a family id other than "default" and is
// switched off by "false" or "0".
class ZrqnStatus : public ::testing::TestWithParam<ZrqnCase> {};

TEST_P(ZrqnStatus, ReportsThePhaseAndFlags) {
  const ZrqnCase& c = GetParam();
  test_support::TempDir dir;
  test_env::EnvScope env;
  clear_method_env(env, dir);
  // The server is created with the family id "fam" before the case's variables are set. Cases
  // without FAMILY_ID still expect has_family_id false, so the status must take it from the
  // environment at call time and not from the server.
  auto server = make_server(dir.file("neural.sock"));
  env.put("FAMILY_ID", c.family_id);
  env.put("HALVEX_ZRQN_ENFORCE", c.enforce);
  server->zrqn_escalated = c.escalated;
  server->zrqn_optional = c.optional;
  add_sessions(*server, c.sessions);

  const std::string tail = R"("phase3_ready":true,"post_handshake_cipher":"chacha20-poly1305",)";
  std::string expected = c.expected;
  // Both placeholders have to occur in every expected text, or replace throws. The inserted texts
  // contain neither character, so one replacement cannot disturb the other.
  expected.replace(expected.find('@'), 1, tail);
  expected.replace(expected.find('#'), 1, R"("supported_ciphers":["chacha20-poly1305","null"])");
  EXPECT_EQ(boost::json::serialize(run(handle_zrqn_status(server))), expected);
}

// "@" stands for the constant phase3/cipher members, "#" for the cipher list.
INSTANTIATE_TEST_SUITE_P(
    States, ZrqnStatus,
    ::testing::Values(
        ZrqnCase{"NoFamilyCleartext", std::nullopt, std::nullopt, false, false, 0,
                 R"({"active_sessions":0,"effective_enforce":false,"has_family_id":false,)"
                 R"("phase":"phase1_cleartext",@"runtime_escalated":false,)"
                 R"("static_enforce":false,#})"},
        ZrqnCase{"DefaultFamilyIsNoFamily", "default", std::nullopt, false, false, 0,
                 R"({"active_sessions":0,"effective_enforce":false,"has_family_id":false,)"
                 R"("phase":"phase1_cleartext",@"runtime_escalated":false,)"
                 R"("static_enforce":false,#})"},
        ZrqnCase{"FamilyEnforcesStatically", "fam", std::nullopt, false, false, 2,
                 R"({"active_sessions":2,"effective_enforce":true,"has_family_id":true,)"
                 R"("phase":"phase2_enforced",@"runtime_escalated":false,)"
                 R"("static_enforce":true,#})"},
        ZrqnCase{"FamilyEnforcementOff", "fam", "false", false, false, 0,
                 R"({"active_sessions":0,"effective_enforce":false,"has_family_id":true,)"
                 R"("phase":"phase2_available",@"runtime_escalated":false,)"
                 R"("static_enforce":false,#})"},
        ZrqnCase{"EscalatedWithEnforcementOff", "fam", "0", true, false, 1,
                 R"({"active_sessions":1,"effective_enforce":true,"has_family_id":true,)"
                 R"("phase":"phase2_enforced",@"runtime_escalated":true,)"
                 R"("static_enforce":false,#})"},
        ZrqnCase{"EscalatedWithoutFamily", std::nullopt, std::nullopt, true, false, 0,
                 R"({"active_sessions":0,"effective_enforce":true,"has_family_id":false,)"
                 R"("phase":"phase2_enforced",@"runtime_escalated":true,)"
                 R"("static_enforce":false,#})"},
        ZrqnCase{"OptionalClearsEveryFlag", "fam", std::nullopt, true, true, 3,
                 R"({"active_sessions":3,"effective_enforce":false,"has_family_id":true,)"
                 R"("phase":"phase2_available",@"runtime_escalated":false,)"
                 R"("static_enforce":false,#})"},
        ZrqnCase{"OptionalWithoutFamily", std::nullopt, std::nullopt, true, true, 0,
                 R"({"active_sessions":0,"effective_enforce":false,"has_family_id":false,)"
                 R"("phase":"phase1_cleartext",@"runtime_escalated":false,)"
                 R"("static_enforce":false,#})"}),
    [](const auto& info) { return std::string(info.param.name); });

// One server is asked three times while only the environment changes, so a value cached at
// construction or at the first call would fail here.
TEST(ZrqnStatus, FollowsTheEnvironmentOfEachCall) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  clear_method_env(env, dir);
  auto server = make_server(dir.file("neural.sock"));
  EXPECT_EQ(run(handle_zrqn_status(server)).at("phase"), "phase1_cleartext");
  // The second variable name is enough by itself: FAMILY_ID stays unset throughout this test.
  env.set("HALVEX_FAMILY_ID", "fam");
  EXPECT_EQ(run(handle_zrqn_status(server)).at("phase"), "phase2_enforced");
  env.set("HALVEX_ZRQN_ENFORCE", "0");
  EXPECT_EQ(run(handle_zrqn_status(server)).at("phase"), "phase2_available");
}

TEST(ZrqnEscalate, IsOneWayAndShowsInHealthAndStatus) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  clear_method_env(env, dir);
  env.set("FAMILY_ID", "fam");
  // With static enforcement off, the later move from phase2_available to phase2_enforced can come
  // only from the escalation.
  env.set("HALVEX_ZRQN_ENFORCE", "false");
  // Capture starts before the server exists, so the line count checked below also covers anything
  // construction writes to this log target.
  test_logs::LogCapture logs{std::string(base::log_targets::kNeuralApiServerListeners)};
  auto server = make_server(dir.file("neural.sock"));

  // Runs a new health check on each use, so every comparison sees the state of that moment.
  const auto security = [&] {
    return boost::json::serialize(run(handle_health_check(server)).at("security"));
  };
  EXPECT_EQ(security(),
            R"({"kavrel_tier":"tier0_plain","zrqn_enforced":false,"zrqn_optional":false})");
  EXPECT_EQ(run(handle_zrqn_status(server)).at("phase"), "phase2_available");

  // The answer tells the flag's earlier value apart from the new one: escalated is true after both
  // calls, while previously_escalated goes from false to true.
  EXPECT_EQ(boost::json::serialize(handle_zrqn_escalate(*server)),
            R"({"escalated":true,"family_id":"fam","previously_escalated":false})");
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "🔐 ZRQN escalated: new connections now require ZRQN authentication"));
  EXPECT_EQ(boost::json::serialize(handle_zrqn_escalate(*server)),
            R"({"escalated":true,"family_id":"fam","previously_escalated":true})");
  EXPECT_TRUE(logs.has(spdlog::level::info, "🔐 ZRQN escalation: already enforced (no-op)"));
  // One line per escalate call and nothing else: the health and status calls in between must not
  // write to this target.
  EXPECT_EQ(logs.lines().size(), 2u);

  EXPECT_EQ(security(),
            R"({"kavrel_tier":"tier1_clear","zrqn_enforced":true,"zrqn_optional":false})");
  EXPECT_EQ(run(handle_zrqn_status(server)).at("phase"), "phase2_enforced");

  // Made optional afterwards, the flag stays set but no longer counts.
  server->zrqn_optional = true;
  EXPECT_EQ(security(),
            R"({"kavrel_tier":"tier0_plain","zrqn_enforced":false,"zrqn_optional":true})");
  // The status reports the flag as it takes effect, not as it is stored. With optional set it
  // reads false here, although the stored flag checked on the next line is still true.
  EXPECT_EQ(run(handle_zrqn_status(server)).at("runtime_escalated"), false);
  EXPECT_TRUE(server->zrqn_escalated.load());
}

}  // namespace
}  // namespace halvex::neural_api_server
