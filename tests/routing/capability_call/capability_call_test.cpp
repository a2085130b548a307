// Capability calls end to end inside the process: the routing, the router and real stand-in
// vantles on the test's own sockets.

#include "routing/capability_call/call_routing.hpp"

#include "base/json/read.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "routing/capability_call/capability_call_test_support.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/discovery.hpp"
#include "routing/neural_router/router.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "routing/capability_call/isolated_environment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::capability_call {
namespace {

using spdlog::level::debug;
using test_logs::LogCapture;
using test_support::run;

// The log target on which the retry tests look for the retry message. If the code logged under
// another name, the test that expects the message would fail, but those that expect none would go
// on passing without checking anything.
constexpr const char* kTranslationLog =
    "halvex_atomic_deploy::handlers::capability::call::dispatch::translation";

using call_testing::parse;

using call_testing::text;

// The routing on an empty registry whose socket directories, vantle socket
// variables and home all point into the test's own directory, so that nothing outside it is found
// or probed. The socket directory stays empty unless a test puts a vantle there; other vantles
// listen in a directory of their own that discovery never scans.
class CapabilityCall : public ::testing::Test {
 protected:
  // The temporary directory and the environment scope are members declared first, so they are
  // ready when this body builds the router from them. The routing is filled last, because it
  // shares that router.
  CapabilityCall() {
    // The process id keeps the names of test programs that run at the same time apart.
    const std::string unique = "cc" + std::to_string(::getpid());
    std::filesystem::create_directories(temp_.path() / "vantles");
    router_ = isolated_router(env_, temp_, unique, socket_dir());
    routing_ = {unique, router_,
                std::make_shared<capability_translation::SharedTranslationRegistry>()};
  }

  std::filesystem::path socket_dir() const { return temp_.path() / "sockets"; }
  // This just builds a path. Nothing listens there until start() is called with it, which the
  // tests use to get a dead socket by registering a path they never start.
  std::string vantle_socket(std::string_view name) const {
    return (temp_.path() / "vantles" / name).string();
  }

  void start(const std::string& vantle, const std::string& socket, std::string_view script) {
    children_.push_back(test_support::start_standin(vantle, socket, parse(script)));
  }

  // Maps a semantic name such as "widget.spin" to a provider's own method at a socket. It writes
  // to the translations alone; the router learns of no provider through it.
  void translate(std::string semantic, std::string provider, std::string method,
                 std::string socket) {
    routing_.translations->write([&](auto& registry) {
      registry.register_translation(semantic, provider, method, socket, std::nullopt, false);
    });
  }

  // The coroutine uses the lambda's captures, so the lambda must outlive it. That holds because
  // run() finishes within the same expression that creates the lambda.
  void register_provider(std::string capability, std::string vantle, std::string socket) {
    run(io_, [&]() -> boost::asio::awaitable<bool> {
      co_await router_->register_unix_capability(capability, vantle, socket, "test");
      co_return true;
    }());
  }

  // Blocks until the call has ended, so a test can check counters, logs and records right after
  // it.
  CapabilityCallOutcome call(std::string_view params) {
    return run(io_, whole_call(routing_, parse(params)));
  }

  // Both steps of a call, with nothing between them.
  static boost::asio::awaitable<CapabilityCallOutcome> whole_call(const CallRouting& routing,
                                                                  boost::json::value params) {
    // The first step does not wait for anything. It settles what kind of call this is and yields
    // one of three things: a finished outcome, a call for another gate, or a call to serve here.
    auto begun = begin_capability_call(routing, std::move(params));
    // A call refused in the first step, for example with "Missing parameters", is already finished
    // and must not reach either serving function.
    if (auto* ended = std::get_if<CapabilityCallOutcome>(&begun)) co_return std::move(*ended);
    if (const auto* elsewhere = std::get_if<GateCall>(&begun)) {
      // The serving function gets a reference into "begun", which stays alive in this coroutine's
      // frame until the wait is over.
      co_return co_await serve_gate_call(routing, *elsewhere);
    }
    // std::get throws if another alternative is held, so this line relies on the two checks above
    // having returned. A fourth alternative would need a check of its own.
    co_return co_await serve_local_call(routing, std::get<LocalCall>(begun));
  }

  // Calls are counted under the semantic name, such as "widget.spin", not under the method a
  // provider is sent.
  std::uint64_t calls_counted(std::string_view method) const {
    return call_testing::calls_counted(*router_, method);
  }

  test_support::TempDir temp_;
  test_env::EnvScope env_;
  boost::asio::io_context io_;
  std::shared_ptr<neural_router::NeuralRouter> router_;
  CallRouting routing_;
  std::vector<test_support::ChildProcess> children_;
};

TEST_F(CapabilityCall, TranslatedCallReachesTheProvidersOwnMethod) {
  const auto socket = vantle_socket("corlath.sock");
  start("corlath", socket, R"({"methods": {"do_spin": {"echo": true}}})");
  // The provider is called "widgetry" while the process is "corlath", so the trace and the weights
  // below show that the translation's name is used.
  translate("widget.spin", "widgetry", "do_spin", socket);

  const auto outcome = call(
      R"({"capability": "widget", "operation": "spin", "args": {"n": 1}, "_routing_trace": true})");

  ASSERT_TRUE(outcome.result) << outcome.result.error().full();
  EXPECT_EQ(*outcome.result, parse(R"({"n": 1})"));
  ASSERT_TRUE(outcome.routing_trace);
  auto trace = outcome.routing_trace->as_object();
  ASSERT_TRUE(trace.contains("elapsed_ms"));
  // The time differs from run to run, so its presence is checked and it is then removed to let the
  // rest be compared exactly.
  trace.erase("elapsed_ms");
  EXPECT_EQ(boost::json::value(trace),
            parse(R"({"capability": "widget", "endpoint": "unix://)" + socket +
                  R"(", "method": "do_spin", "phases": ["route_resolved", "endpoint_resolved",)"
                  R"( "forwarded"], "provider": "widgetry"})"));
  EXPECT_EQ(calls_counted("widget.spin"), 1u);
  // Success is stored per capability and provider, here "widget" and "widgetry". A weight that was
  // never created counts as 0, so the check fails cleanly instead of reading through a null
  // pointer.
  const auto successes = router_->with_routing_weights([](const auto& store) {
    const auto* weight = store.find("widget", "widgetry");
    return weight == nullptr ? 0 : weight->success_count;
  });
  EXPECT_EQ(successes, 1u);
}

// An error the provider answers with must come back as a code and message pair, so that the caller
// can still read -32042 instead of finding it inside a longer text.
TEST_F(CapabilityCall, ProvidersErrorAnswerKeepsItsCodeAndMessage) {
  const auto socket = vantle_socket("corlath.sock");
  start("corlath", socket,
        R"({"methods": {"do_spin": {"error": {"code": -32042, "message": "disk full"}}}})");
  translate("widget.spin", "widgetry", "do_spin", socket);

  const auto outcome = call(R"({"capability": "widget.spin", "_routing_trace": true})");

  ASSERT_FALSE(outcome.result);
  ASSERT_TRUE(outcome.result.error().rpc_error());
  EXPECT_EQ(*outcome.result.error().rpc_error(), (base::ErrorChain::RpcError{-32042, "disk full"}));
  EXPECT_FALSE(outcome.routing_trace) << "a failed call carries no trace";
  // An error answer counts against the provider although the exchange itself worked. The weight is
  // looked up by the same pair of names as in the success test.
  const auto failures = router_->with_routing_weights([](const auto& store) {
    const auto* weight = store.find("widget", "widgetry");
    return weight == nullptr ? 0 : weight->failure_count;
  });
  EXPECT_EQ(failures, 1u) << "the outcome is recorded once, as a failure";
}

// The translation points into a directory that was never made, so the first forward cannot connect
// and nothing of the call is sent. The provider's socket is then looked up in the scanned
// directory, and the same call goes there.
TEST_F(CapabilityCall, FailedForwardIsRetriedOnceAtTheProvidersFreshSocket) {
  // The name has to begin with the provider's name, "widgetry", and not the process's. The "-fam1"
  // part is accepted as a further part after it.
  const auto fresh = (socket_dir() / "widgetry-fam1.sock").string();
  start("corlath", fresh, R"({"methods": {"do_spin": {"echo": true}}})");
  translate("widget.spin", "widgetry", "do_spin",
            (temp_.path() / "gone" / "corlath.sock").string());

  // The capture has to be in place before the call, since the retry is logged while the call runs.
  LogCapture log(kTranslationLog);
  const auto outcome = call(R"({"capability": "widget.spin", "args": {"again": true}})");

  ASSERT_TRUE(outcome.result) << outcome.result.error().full();
  EXPECT_EQ(*outcome.result, parse(R"({"again": true})"));
  EXPECT_TRUE(log.has(debug, "   🔄 Retrying widget.spin via refreshed endpoint: unix://" + fresh));
  EXPECT_FALSE(outcome.routing_trace) << "no trace unless asked for";
}

// The retry is for a provider that was not there: one that may have taken the call (it read the
// request and closed without answering) does not get it again at its fresh socket.
TEST_F(CapabilityCall, AForwardTheProviderMayHaveTakenIsNotRetried) {
  const auto first = vantle_socket("corlath.sock");
  start("corlath", first, R"({"methods": {"do_spin": {"close": true}}})");
  const auto fresh = (socket_dir() / "widgetry-fam1.sock").string();
  const std::string fresh_record = (temp_.path() / "fresh.jsonl").string();
  children_.push_back(test_support::start_standin(
      "corlath", fresh, parse(R"({"methods": {"do_spin": {"echo": true}}})"),
      {"--record", fresh_record}));
  translate("widget.spin", "widgetry", "do_spin", first);

  LogCapture log(kTranslationLog);
  const auto outcome = call(R"({"capability": "widget.spin", "args": {"once": true}})");

  EXPECT_FALSE(outcome.result) << "sent again after the provider took it";
  EXPECT_EQ(log.count(debug, "   🔄 Retrying widget.spin"), 0u);
  // The lines are searched for the method instead of asking for an empty record, so a request of
  // another kind does not fail the test.
  for (const std::string& line : test_support::standin_record(fresh_record, 0)) {
    EXPECT_EQ(line.find("do_spin"), std::string::npos) << line;
  }
}

TEST_F(CapabilityCall, SocketsOfOtherUsersNeverTakeOverAProvidersCalls) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a socket to another user needs root";
  const auto foreign = (socket_dir() / "widgetry.sock").string();
  start("corlath", foreign, R"({"methods": {"do_spin": {"echo": true}}})");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  translate("widget.spin", "widgetry", "do_spin",
            (temp_.path() / "gone" / "corlath.sock").string());

  LogCapture log(kTranslationLog);
  const auto outcome = call(R"({"capability": "widget.spin", "args": {}})");

  EXPECT_FALSE(outcome.result) << "the call must not reach the foreign socket";
  // No retry is logged at all, which shows that the socket was passed over before an attempt and
  // not after a failed one.
  EXPECT_EQ(log.count(debug, "   🔄 Retrying widget.spin"), 0u);
}

TEST_F(CapabilityCall, DirectRouteSendsTheBareOperationAndTracesOnlyWhenAsked) {
  const auto socket = vantle_socket("corlath.sock");
  start("corlath", socket, R"({"methods": {"put": {"echo": true}}})");
  register_provider("widget", "corlath", socket);

  const auto traced =
      call(R"({"capability": "widget.put", "args": {"k": "v"}, "_routing_trace": true})");
  ASSERT_TRUE(traced.result) << traced.result.error().full();
  EXPECT_EQ(*traced.result, parse(R"({"k": "v"})"));
  ASSERT_TRUE(traced.routing_trace);
  const auto& trace = traced.routing_trace->as_object();
  EXPECT_EQ(trace.at("phases"), parse(R"(["route_resolved", "endpoint_resolved", "forwarded"])"));
  EXPECT_EQ(text(trace.at("provider")), "corlath");
  EXPECT_EQ(text(trace.at("method")), "put");
  EXPECT_EQ(text(trace.at("endpoint")), "unix://" + socket);

  // This repeats the call with the operation given separately and an array as arguments. Both
  // spellings count under the same name, "widget.put", which is why two calls are expected below.
  const auto plain = call(R"({"capability": "widget", "operation": "put", "args": [1]})");
  ASSERT_TRUE(plain.result) << plain.result.error().full();
  EXPECT_EQ(*plain.result, parse("[1]"));
  EXPECT_FALSE(plain.routing_trace);
  EXPECT_EQ(calls_counted("widget.put"), 2u);
}

// The Tower is there when both a security and a discovery provider are registered. "widget" has no
// provider of its own, and the discovery member knows just the full "widget.spin", so neither the
// direct route nor the bare operation could give this result.
TEST_F(CapabilityCall, UntranslatedCallGoesThroughTheTowerWhenThereIsOne) {
  const auto security = vantle_socket("ferrox.sock");
  const auto discovery = vantle_socket("lyrion.sock");
  // This member has no methods. It has to be registered, but the call is not sent to it.
  start("ferrox", security, R"({"methods": {}})");
  start("lyrion", discovery, R"({"methods": {"widget.spin": {"echo": true}}})");
  register_provider("security", "ferrox", security);
  register_provider("discovery", "lyrion", discovery);

  const auto outcome =
      call(R"({"capability": "widget.spin", "args": {"t": 1}, "_routing_trace": true})");

  ASSERT_TRUE(outcome.result) << outcome.result.error().full();
  EXPECT_EQ(*outcome.result, parse(R"({"t": 1})")) << "the semantic method reached the Tower";
  ASSERT_TRUE(outcome.routing_trace);
  auto trace = outcome.routing_trace->as_object();
  trace.erase("elapsed_ms");
  EXPECT_EQ(boost::json::value(trace),
            parse(R"({"capability": "widget", "endpoint": "unix://)" + discovery +
                  R"(", "method": "widget.spin", "phases": ["route_resolved",)"
                  R"( "endpoint_resolved", "forwarded"], "provider": "lyrion"})"));
}

// The limit in force is the smaller of the caller's and the router's 15000 ms: 60000 is cut to
// 15000, 2000 stays, and no limit gives 15000. It is read from the log, so the test does not have
// to wait for a timeout.
TEST_F(CapabilityCall, ForwardsWaitTheCallersLimitButNeverLongerThanTheRouterAllows) {
  const auto socket = vantle_socket("corlath.sock");
  start("corlath", socket, R"({"methods": {"put": {"echo": true}}})");
  register_provider("widget", "corlath", socket);

  // Each first part is a piece of JSON that starts with a comma. It is set between the capability
  // and the closing brace, so an empty one leaves a valid request too.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "15000"},
      {R"(, "_resource_envelope": {"timeout_ms": 60000})", "15000"},
      {R"(, "_resource_envelope": {"timeout_ms": 2000})", "2000"},
  };
  for (const auto& [envelope, limit] : cases) {
    SCOPED_TRACE(limit);
    // A new capture for each row keeps a message of an earlier row from satisfying this one.
    LogCapture log("halvex_atomic_deploy::neural_router::forwarding");
    const auto outcome = call(std::string(R"({"capability": "widget.put")") + envelope + "}");
    ASSERT_TRUE(outcome.result) << outcome.result.error().full();
    EXPECT_TRUE(log.has(debug, std::string("   → Forwarding via JSON-RPC (timeout ") + limit +
                                   "ms): put to unix://" + socket));
  }
}

// The expected failure is taken from discovery itself, so the test holds that the call passes it
// on without tying itself to the wording.
TEST_F(CapabilityCall, WithoutAnyProviderTheDiscoveryFailureIsReturned) {
  const auto expected = run(io_, neural_router::discover_capability(*router_, "widget"));
  ASSERT_FALSE(expected);

  const auto outcome = call(R"({"capability": "widget.spin", "_routing_trace": true})");

  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(), expected.error().message());
  // Nobody answered, so the error must not look like one that a provider sent.
  EXPECT_FALSE(outcome.result.error().rpc_error());
  EXPECT_FALSE(outcome.routing_trace);
  EXPECT_EQ(calls_counted("widget.spin"), 1u) << "counted before any routing decision";
}

// These calls end before they are counted. A gate must match exactly: "Local" is not "local", and
// an empty gate is treated as the name of an unknown gate, not as no gate.
TEST_F(CapabilityCall, RefusedOrForeignCallsFailUncounted) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"null", "Missing parameters"},
      {R"({"capability": "storage"})",
       "Missing 'operation' field and capability 'storage' has no dotted operation"},
      {R"({"capability": "widget.spin", "gate": "lab"})",
       "Gate 'lab' is not registered and relay fallback unavailable. Register it via graph env "
       "or route.register before targeting it. Known gates: []"},
      {R"({"capability": "widget.spin", "gate": "Local"})",
       "Gate 'Local' is not registered and relay fallback unavailable. Register it via graph env "
       "or route.register before targeting it. Known gates: []"},
      {R"({"capability": "widget.spin", "gate": ""})",
       "Gate '' is not registered and relay fallback unavailable. Register it via graph env "
       "or route.register before targeting it. Known gates: []"},
  };
  for (const auto& [params, message] : cases) {
    SCOPED_TRACE(params);
    const auto outcome = call(params);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().full(), message);
    EXPECT_FALSE(outcome.routing_trace);
  }
  // Checked after all the rows, so one counted refusal among them is enough to fail it.
  EXPECT_EQ(calls_counted("widget.spin"), 0u);

  // "local" is this gate: the call is served (and counted) here.
  EXPECT_FALSE(call(R"({"capability": "widget.spin", "gate": "local"})").result);
  // The "local" call fails as well, since "widget" has no provider, but it was taken up here and
  // so raises the count from 0 to 1.
  EXPECT_EQ(calls_counted("widget.spin"), 1u);
}

// The gate "lab" is not registered, but a provider for "relay" is, so the call is passed on
// instead of being refused. The relay gets a "capability.call" with the arguments under "params"
// and a routing hint.
TEST_F(CapabilityCall, UnknownGateIsHandedToTheMeshRelay) {
  const auto socket = vantle_socket("lyrion.sock");
  start("lyrion", socket, R"({"methods": {"capability.call": {"echo": true}}})");
  register_provider("relay", "lyrion", socket);

  const auto outcome = call(
      R"({"capability": "widget.spin", "gate": "lab", "args": {"n": 2}, "_routing_trace": true})");

  ASSERT_TRUE(outcome.result) << outcome.result.error().full();
  // An answer without "result" comes back whole: here, the request the relay received.
  EXPECT_EQ(*outcome.result, parse(R"({"capability": "widget", "operation": "spin",)"
                                   R"( "params": {"n": 2}, "routing": "any"})"));
  ASSERT_TRUE(outcome.routing_trace);
  auto trace = outcome.routing_trace->as_object();
  // The trace compared below has no endpoint and no "endpoint_resolved" phase, since the gate's
  // address is not known here. The provider field names the gate behind the relay.
  trace.erase("elapsed_ms");
  EXPECT_EQ(boost::json::value(trace),
            parse(R"({"capability": "widget", "method": "capability.call",)"
                  R"( "phases": ["route_resolved", "forwarded"], "provider": "relay:lab"})"));
  // A call meant for another gate is not counted here, even when it succeeds.
  EXPECT_EQ(calls_counted("widget.spin"), 0u);
}

// Three gates show the three paths: "lab" is registered and answers, "edge" is registered but
// dead, and "elsewhere" is not registered and goes to the relay.
TEST_F(CapabilityCall, RegisteredGateGetsThePlainCallAndItsFailureIsFinal) {
  const auto gate_socket = vantle_socket("gate-lab.sock");
  start("corlath", gate_socket, R"({"methods": {"capability.call": {"echo": true}}})");
  const auto relay = vantle_socket("lyrion.sock");
  start("lyrion", relay, R"({"methods": {"capability.call": {"result": {"result": "relayed"}}}})");
  register_provider("relay", "lyrion", relay);
  routing_.gates->write([&](GateRegistry& gates) {
    gates.insert("lab", types::UnixSocket{gate_socket});
    // Nothing is started on this socket, so a forward to "edge" cannot connect.
    gates.insert("edge", types::UnixSocket{vantle_socket("dead.sock")});
  });

  const auto outcome = call(
      R"({"capability": "widget.spin", "gate": "lab", "args": {"n": 3}, "_routing_trace": true})");
  ASSERT_TRUE(outcome.result) << outcome.result.error().full();
  // A registered gate gets the arguments under "args" and no routing hint, unlike the relay, which
  // gets "params" and "routing".
  EXPECT_EQ(*outcome.result,
            parse(R"({"capability": "widget", "operation": "spin", "args": {"n": 3}})"));
  ASSERT_TRUE(outcome.routing_trace);
  auto trace = outcome.routing_trace->as_object();
  trace.erase("elapsed_ms");
  EXPECT_EQ(boost::json::value(trace),
            parse(R"({"capability": "widget", "endpoint": "unix://)" + gate_socket +
                  R"(", "method": "capability.call", "phases": ["route_resolved",)"
                  R"( "endpoint_resolved", "forwarded"], "provider": "lab"})"));

  // The relay is running and would answer, so the failure shows that it was not asked. The error
  // names the gate's own dead socket.
  const auto failed = call(R"({"capability": "widget.spin", "gate": "edge"})");
  ASSERT_FALSE(failed.result) << "no relay after a failed cross-gate forward";
  EXPECT_NE(failed.result.error().full().find("dead.sock"), std::string::npos)
      << failed.result.error().full();

  // The same relay does serve a gate that is not registered, which shows that it was reachable
  // during the failed call before.
  const auto relayed = call(R"({"capability": "widget.spin", "gate": "elsewhere"})");
  ASSERT_TRUE(relayed.result) << relayed.result.error().full();
  EXPECT_EQ(relayed.result->document(), "relayed");
  EXPECT_EQ(calls_counted("widget.spin"), 0u);
}

// Registering a gate changes the message, not the outcome, for a call to another one: the list at
// its end now holds "lab" in quotes. The socket path need not exist, as "lab" is not called.
TEST_F(CapabilityCall, UnknownGateFailureListsTheKnownGates) {
  routing_.gates->write(
      [&](GateRegistry& gates) { gates.insert("lab", types::UnixSocket{"/nowhere/lab.sock"}); });
  const auto outcome = call(R"({"capability": "widget.spin", "gate": "edge"})");
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().full(),
            "Gate 'edge' is not registered and relay fallback unavailable. Register it via graph "
            "env or route.register before targeting it. Known gates: [\"lab\"]");
}

// The provider of "widget" is registered at a socket nobody listens on, so nothing of the call was
// sent and the relay may have it.
TEST_F(CapabilityCall, FailedDirectForwardFallsBackToTheMeshResult) {
  const auto relay = vantle_socket("lyrion.sock");
  // The null sits beside another member on purpose. If it were taken for a missing result, the
  // whole object with "gate" would come back, as an answer without "result" does.
  start("lyrion", relay,
        R"({"methods": {"capability.call": {"result": {"result": null, "gate": 7}}}})");
  register_provider("relay", "lyrion", relay);
  register_provider("widget", "corlath", vantle_socket("dead.sock"));

  const auto outcome = call(R"({"capability": "widget.spin", "_routing_trace": true})");

  ASSERT_TRUE(outcome.result) << outcome.result.error().full();
  EXPECT_TRUE(outcome.result->is_null()) << "a null result is a result";
  ASSERT_TRUE(outcome.routing_trace);
  // A relay used as a fallback is traced as "mesh_relay" with the semantic method, whereas a call
  // for an unknown gate is traced as "relay:lab" with "capability.call".
  EXPECT_EQ(text(outcome.routing_trace->as_object().at("provider")), "mesh_relay");
  EXPECT_EQ(text(outcome.routing_trace->as_object().at("method")), "widget.spin");
}

// A provider that may have taken the call (it read the request and closed without answering) is
// not followed by the mesh relay: the call would run twice. Only a forward that sent nothing of
// the call, to a socket nobody listens on, goes on to the relay (see the test above).
TEST_F(CapabilityCall, AForwardTheProviderMayHaveTakenIsNotRelayedAgain) {
  const auto relay = vantle_socket("lyrion.sock");
  const std::string relay_record = (temp_.path() / "relay.jsonl").string();
  const std::string provider_record = (temp_.path() / "provider.jsonl").string();
  // The relay would answer with 1, so relaying the call again would turn the expected failure into
  // a success as well as leave a line in its record.
  children_.push_back(test_support::start_standin(
      "lyrion", relay, parse(R"({"methods": {"capability.call": {"result": {"result": 1}}}})"),
      {"--record", relay_record}));
  const auto provider = vantle_socket("corlath.sock");
  children_.push_back(test_support::start_standin(
      "corlath", provider, parse(R"({"methods": {"spin": {"close": true}}})"),
      {"--record", provider_record}));
  register_provider("relay", "lyrion", relay);
  register_provider("widget", "corlath", provider);

  const auto outcome = call(R"({"capability": "widget.spin"})");

  ASSERT_FALSE(outcome.result) << "relayed after the provider took the call";
  // This proves that the provider did receive a request. Without it, a call that failed before
  // reaching the provider would pass the test too.
  EXPECT_EQ(test_support::standin_record(provider_record, 1).size(), 1u);
  for (const std::string& line : test_support::standin_record(relay_record, 0)) {
    EXPECT_EQ(line.find("capability.call"), std::string::npos) << line;
  }
}

// The same for the Tower's relay: one its discovery member may have taken is not sent again by
// the direct route.
TEST_F(CapabilityCall, ATowerRelayTheTowerMayHaveTakenIsNotSentAgainDirectly) {
  const auto security = vantle_socket("ferrox.sock");
  const auto discovery = vantle_socket("lyrion.sock");
  const std::string provider_record = (temp_.path() / "provider.jsonl").string();
  start("ferrox", security, R"({"methods": {}})");
  // The discovery member takes the full "widget.spin", as the Tower route sends it, and closes
  // without an answer.
  start("lyrion", discovery, R"({"methods": {"widget.spin": {"close": true}}})");
  const auto provider = vantle_socket("corlath.sock");
  // The direct provider works and would return 1, so the call fails just because the direct route
  // is not tried after the Tower.
  children_.push_back(test_support::start_standin("corlath", provider,
                                                  parse(R"({"methods": {"spin": {"result": 1}}})"),
                                                  {"--record", provider_record}));
  register_provider("security", "ferrox", security);
  register_provider("discovery", "lyrion", discovery);
  register_provider("widget", "corlath", provider);

  const auto outcome = call(R"({"capability": "widget.spin"})");

  ASSERT_FALSE(outcome.result) << "sent directly after the Tower took the call";
  for (const std::string& line : test_support::standin_record(provider_record, 0)) {
    // Looking for "spin" catches both the bare operation and "widget.spin", in whichever form the
    // call might have been sent on.
    EXPECT_EQ(line.find("spin"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace halvex::capability_call
