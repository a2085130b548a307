// The routing queries against a real router: registrations made by the test, stand-in vantles on
// the test's own sockets for the calls that reach a provider.

#include "handlers/capability/queries.hpp"

#include "base/json/read.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "handlers/capability/capability_test_support.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/discovery.hpp"
#include "routing/neural_router/router.hpp"
#include "support/bound_socket.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "routing/capability_call/isolated_environment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvex::capability_handlers {
namespace {

using test_logs::LogCapture;
using test_support::run;

// The log channel the captures listen on. It must match the name the handlers log under: with
// another name the checks for an empty log would pass without testing anything.
constexpr const char* kRoutingLog = "halvex_atomic_deploy::handlers::capability::routing";

using handler_testing::parse;

using QueryHandler = boost::asio::awaitable<base::Result<boost::json::value>> (*)(
    const CapabilityHandlers&, boost::json::value);

// A router on an empty registry whose socket directories, vantle socket variables and home all
// point into the test's own directory, so that discovery finds and probes nothing else.
class RoutingQueries : public ::testing::Test {
 protected:
  // The order matters: the environment is redirected before the router is made and before any
  // discovery runs, so neither can pick up sockets of the machine the test runs on.
  RoutingQueries() {
    core::socket_discovery::capability_domains_testing::clear_registrations();
    // The process id keeps the family ids of test processes running at the same time apart.
    const std::string unique = "rq" + std::to_string(::getpid());
    // Two directories are kept: "sockets" is the one handed to the router's environment, and
    // "vantles" holds the sockets the tests make themselves. A provider in the second is known
    // through its registration and not by lying in the first.
    std::filesystem::create_directories(temp_.path() / "sockets");
    std::filesystem::create_directories(temp_.path() / "vantles");
    capability_call::isolate_router_environment(env_, temp_, unique, temp_.path() / "sockets");
    router_ = neural_router::NeuralRouter::create(unique,
                                                  learned_routing::RoutingWeightStore::in_memory(),
                                                  learned_routing::RoutingPerceptron());
    // The test decides what is registered; no scan of the socket directories adds to it.
    router_->mark_lazy_rescan_done();
    // The handlers share the fixture's router, so what a test registers or reads through router_
    // is what the handlers work on.
    handlers_.routing = {unique, router_,
                         std::make_shared<capability_translation::SharedTranslationRegistry>()};
  }

  std::string vantle_socket(std::string_view name) const {
    return (temp_.path() / "vantles" / name).string();
  }

  void register_provider(std::string capability, std::string vantle, std::string socket) {
    // The lambda captures by reference, which holds because run drives the coroutine to its end
    // before this full expression, and the lambda with it, goes away.
    run(io_, [&]() -> boost::asio::awaitable<bool> {
      co_await router_->register_unix_capability(capability, vantle, socket, "test");
      co_return true;
    }());
  }

  // Takes any of the query handlers, as they share one signature, and keeps the result whole so
  // that a test can look at either the answer or the error.
  base::Result<boost::json::value> ask(QueryHandler handler, std::string_view params) {
    return run(io_, handler(handlers_, parse(params)));
  }

  // What discovery itself answers for an unserved capability.
  std::string discovery_failure(std::string capability) {
    // Tests compare a handler's error with this text in place of a written-out copy, which shows
    // that the handler passes discovery's message on unchanged. If a route is found after all, the
    // check fails and an empty text is returned.
    auto route = run(io_, neural_router::discover_capability(*router_, std::move(capability)));
    EXPECT_FALSE(route);
    return route ? std::string() : route.error().message();
  }

  std::vector<neural_router::RoutingMetric> metrics() const {
    // The callback returns the list by value, so the caller holds a copy that later requests do
    // not change.
    return router_->with_metrics([](const auto& list) { return list; });
  }

  // Members are destroyed in reverse order, so the handlers, router and environment go before the
  // directory they point into.
  test_support::TempDir temp_;
  test_env::EnvScope env_;
  boost::asio::io_context io_;
  std::shared_ptr<neural_router::NeuralRouter> router_;
  CapabilityHandlers handlers_;
};

TEST_F(RoutingQueries, RefusedParamsFailBeforeAnyDiscoveryOrRecord) {
  struct Case {
    const char* name;
    QueryHandler handler;
    const char* params;
    const char* message;
  };
  // Each handler tells null from other wrong shapes: null is "Missing parameters", while an array
  // or a bare string is reported as the missing member. Route looks at the capability before the
  // method, so a wrong capability is named even when a method is there. Resolve and discover
  // accept either of two members and refuse only when neither is text.
  const std::vector<Case> cases = {
      {"route, none", handle_capability_route, "null", "Missing parameters"},
      {"route, array", handle_capability_route, "[]", "Missing capability"},
      {"route, capability not text", handle_capability_route, R"({"capability": 5, "method": "m"})",
       "Missing capability"},
      {"route, no method", handle_capability_route, R"({"capability": "crypto"})",
       "Missing method"},
      {"resolve, none", handle_capability_resolve, "null", "Missing parameters"},
      {"resolve, neither text", handle_capability_resolve, R"({"capability": 5, "domain": [1]})",
       "Missing 'capability' or 'domain' parameter"},
      {"resolve, a bare string", handle_capability_resolve, R"("crypto")",
       "Missing 'capability' or 'domain' parameter"},
      {"discover, none", handle_capability_discover, "null", "Missing parameters"},
      {"discover, array", handle_capability_discover, "[]",
       "Missing 'capability' or 'domain' parameter"},
  };
  LogCapture log(kRoutingLog);
  for (const auto& c : cases) {
    const auto answer = ask(c.handler, c.params);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message(), c.message) << c.name;
  }
  // A refusal must come before the first log line and before the record, so a malformed call
  // leaves no trace in the metrics.
  EXPECT_TRUE(metrics().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RoutingQueries, RouteForwardsTheMethodAsGivenAndRecordsOneMetric) {
  const auto socket = vantle_socket("corlath.sock");
  auto provider = test_support::start_standin(
      "corlath", socket, parse(R"({"methods": {"crypto.sign": {"echo": true}}})"));
  register_provider("crypto", "corlath", socket);
  LogCapture log(kRoutingLog);

  // Left-out params reach the provider as an empty object, not as null.
  const auto without_params =
      ask(handle_capability_route, R"({"capability": "crypto", "method": "crypto.sign"})");
  ASSERT_TRUE(without_params) << without_params.error().full();
  EXPECT_EQ(*without_params, parse("{}"));
  // An array is forwarded as it stands; params need not be an object.
  const auto with_array =
      ask(handle_capability_route,
          R"({"capability": "crypto", "method": "crypto.sign", "params": [1, 2]})");
  ASSERT_TRUE(with_array) << with_array.error().full();
  EXPECT_EQ(*with_array, parse("[1, 2]"));

  EXPECT_TRUE(log.has(spdlog::level::info, "🔀 Route: crypto.sign -> crypto"));
  // The line goes on with the elapsed time, which varies, so the check looks for its fixed
  // beginning, once for each of the two routes.
  EXPECT_EQ(log.count(spdlog::level::info, "   ✓ Routed in "), 2u);
  const auto recorded = metrics();
  // Two successful calls, two records: one per request, with the provider's registered name as the
  // path taken.
  ASSERT_EQ(recorded.size(), 2u);
  const auto& metric = recorded.front();
  EXPECT_EQ(metric.capability, "crypto");
  EXPECT_EQ(metric.method, "crypto.sign");
  EXPECT_EQ(metric.routed_through, std::vector<std::string>{"corlath"});
  EXPECT_TRUE(metric.success);
  EXPECT_FALSE(metric.error);
  // The request id is a text of 36 characters, and the two requests must not share one.
  EXPECT_EQ(metric.request_id.view().size(), 36u);
  EXPECT_NE(metric.request_id, recorded.back().request_id);
}

TEST_F(RoutingQueries, FailedRoutesRecordNothingAndKeepTheProvidersError) {
  const auto socket = vantle_socket("corlath.sock");
  auto provider = test_support::start_standin(
      "corlath", socket,
      parse(R"({"methods": {"crypto.sign": {"error": {"code": -32042, "message": "no key"}}}})"));
  register_provider("crypto", "corlath", socket);
  // Nothing listens on this path, so the capability is found in the registry but the forward to it
  // fails.
  register_provider("storage", "grubwick", vantle_socket("gone.sock"));

  const auto refused =
      ask(handle_capability_route, R"({"capability": "crypto", "method": "crypto.sign"})");
  ASSERT_FALSE(refused);
  // The provider's code and message must survive as a structured RPC error and not just as text,
  // so that the caller can be given the same code, here -32042.
  ASSERT_TRUE(refused.error().rpc_error());
  EXPECT_EQ(*refused.error().rpc_error(), (base::ErrorChain::RpcError{-32042, "no key"}));

  EXPECT_FALSE(ask(handle_capability_route, R"({"capability": "storage", "method": "put"})"));

  // Asked before the handler runs, to have discovery's own wording to compare with.
  const auto expected = discovery_failure("nothing_here");
  const auto unserved =
      ask(handle_capability_route, R"({"capability": "nothing_here", "method": "m"})");
  ASSERT_FALSE(unserved);
  EXPECT_EQ(unserved.error().message(), expected);

  // Three kinds of failure came before this: a provider's refusal, a dead socket and an unserved
  // capability. Route records none of them, unlike resolve, which records failed lookups too.
  EXPECT_TRUE(metrics().empty());
}

// A provider that accepts and never answers: every route ends in the forward's own time-out
// text, never in the transport's, with the calls run on several threads as the server runs them.
TEST_F(RoutingQueries, RouteToAProviderThatNeverAnswersAlwaysReportsTheForwardTimeout) {
  // The path is kept in a variable because the expected message contains it.
  const auto socket = vantle_socket("corlath.sock");
  // The answer is held back for 60000 ms against a limit of 40 ms, so the time-out comes first by
  // a wide margin.
  auto provider = test_support::start_standin(
      "corlath", socket,
      parse(R"({"methods": {"crypto.sign": {"result": 1, "delay_ms": 60000}}})"));
  register_provider("crypto", "corlath", socket);
  router_->set_request_timeout_for_testing(std::chrono::milliseconds(40));
  const std::string expected =
      "Forward to unix://" + socket + " timed out after 40ms (method: crypto.sign)";

  // Repeated because the outcome under test depends on timing: with several threads the forward's
  // time-out and the closing transport could finish in either order.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::optional<base::Result<boost::json::value>> answer;
    // The stop at the end of an attempt leaves the context stopped, and without a restart the next
    // run calls would return at once with no answer.
    io_.restart();
    // Spawned by hand instead of through the run helper so that four threads can drive the same
    // context.
    boost::asio::co_spawn(
        io_,
        handle_capability_route(handlers_,
                                parse(R"({"capability": "crypto", "method": "crypto.sign"})")),
        [&](std::exception_ptr, base::Result<boost::json::value> result) {
          answer = std::move(result);
          // Ends run on all four threads as soon as the answer is in, without waiting for other
          // work still pending on the context.
          io_.stop();
        });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io_.run(); });
    // The answer is written on one of these threads, so it may be read only after all of them have
    // been joined.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(answer) << "attempt " << attempt;
    ASSERT_FALSE(*answer) << "attempt " << attempt;
    // The full chain is compared, so a transport message added around or beneath the time-out
    // would show up as a difference.
    EXPECT_EQ(answer->error().full(), expected) << "attempt " << attempt;
  }
  EXPECT_TRUE(metrics().empty());
}

TEST_F(RoutingQueries, ResolveTakesTheCapabilityBeforeTheDomainAndRecordsEveryLookup) {
  register_provider("crypto", "ferrox", "/run/f.sock");
  register_provider("ai", "vimble", "/run/v.sock");
  struct Case {
    QueryHandler handler;
    const char* params;
    const char* answer;
  };
  // In the first case the capability is a number, so the domain is used. In the second both are
  // text and the capability wins: the answer is ai from vimble, not crypto from ferrox.
  const std::vector<Case> cases = {
      {handle_capability_resolve, R"({"capability": 5, "domain": "crypto"})",
       R"({"capability": "crypto", "endpoint": "unix:///run/f.sock", "locality": "local",
           "provider_count": 1, "resolved": true, "vantle": "ferrox"})"},
      {handle_capability_resolve, R"({"capability": "ai", "domain": "crypto"})",
       R"({"capability": "ai", "endpoint": "unix:///run/v.sock", "locality": "local",
           "provider_count": 1, "resolved": true, "vantle": "vimble"})"},
  };
  LogCapture log(kRoutingLog);
  for (const auto& c : cases) {
    const auto answer = ask(c.handler, c.params);
    ASSERT_TRUE(answer) << c.params << ": " << answer.error().full();
    EXPECT_EQ(*answer, parse(c.answer)) << c.params;
  }
  EXPECT_TRUE(log.has(spdlog::level::debug, "capability.resolve: crypto"));
  EXPECT_EQ(log.count(spdlog::level::info, "   ✓ Resolved ai → vimble in "), 1u);

  const auto recorded = metrics();
  // One record per lookup, written under the method name "capability.resolve" because no provider
  // method is involved.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "capability.resolve");
  EXPECT_EQ(recorded[0].capability, "crypto");
  EXPECT_EQ(recorded[0].routed_through, std::vector<std::string>{"ferrox"});
  EXPECT_TRUE(recorded[0].success);
  EXPECT_FALSE(recorded[0].error);
}

TEST_F(RoutingQueries, ResolveNamesTheMemberAtTheRoutesEndpoint) {
  using neural_router::DiscoveredVantle;
  // value() is taken directly, as the paths used here are fixed and expected to parse.
  const auto at = [](const char* path) {
    return types::TransportEndpoint::parse(std::string("unix://") + path).value();
  };
  // Sets just the name and the endpoint, the two members these cases depend on.
  const auto member = [&](const char* name, const char* path) {
    DiscoveredVantle vantle;
    vantle.name = name;
    vantle.endpoint = at(path);
    return vantle;
  };
  struct Case {
    const char* name;
    std::vector<DiscoveredVantle> members;
    const char* endpoint;
    const char* provider;
  };
  // The name belongs to the member whose endpoint is the route's primary one: /b gives B although
  // A stands first. With no match, as for /c, the first member's name is used, and with no members
  // "unknown".
  const std::vector<Case> cases = {
      {"second member", {member("A", "/a"), member("B", "/b")}, "/b", "B"},
      {"neither member", {member("A", "/a"), member("B", "/b")}, "/c", "A"},
      {"no members", {}, "/c", "unknown"},
  };
  for (const auto& c : cases) {
    neural_router::DiscoveryResult route;
    route.vantles = c.members;
    route.primary_endpoint = at(c.endpoint);
    EXPECT_EQ(resolved_provider_name(route), c.provider) << c.name;
  }

  // Through discovery: the learned choice passes over A, whose circuit just opened.
  register_provider("storage", "A", "/run/a.sock");
  register_provider("storage", "B", "/run/b.sock");
  // Marks A as failing from this moment, which leaves B as the one to choose. The opening time is
  // set along with the flag, so the circuit counts as newly opened.
  router_->update_routing_weights([](learned_routing::RoutingWeightStore& store) {
    auto& weight = store.entry("storage", "A");
    weight.circuit_open = true;
    weight.circuit_opened_at = base::now_utc();
  });
  const auto answer = ask(handle_capability_resolve, R"({"domain": "storage"})");
  ASSERT_TRUE(answer) << answer.error().full();
  // The name and the endpoint must both be B's, while the count still takes in A: being passed
  // over does not remove a provider.
  EXPECT_EQ(answer->at("vantle"), "B");
  EXPECT_EQ(answer->at("provider_count"), 2);
  EXPECT_EQ(answer->at("endpoint"), "unix:///run/b.sock");
}

TEST_F(RoutingQueries, ResolveFallsBackToGossipButRecordsTheLocalFailure) {
  // The path is set in the environment before anything listens on it, so the same setting serves
  // both the failing and the working half of the test.
  const auto kellisar_socket = temp_.file("kellisar.sock");
  env_.set("KELLISAR_SOCKET", kellisar_socket);
  const auto expected_error = discovery_failure("widget");

  const auto without_kellisar = ask(handle_capability_resolve, R"({"capability": "widget"})");
  // With no gossip to ask, the caller gets the local discovery error and not one about the failed
  // fallback.
  ASSERT_FALSE(without_kellisar);
  EXPECT_EQ(without_kellisar.error().message(), expected_error);

  // The advertised key carries the place: in "capability.advertise:g:v" the part g becomes the
  // gate and v the vantle, while the value names the capability. The answer below is built from
  // these.
  auto kellisar = test_support::start_standin(
      "lyrion", kellisar_socket, parse(R"({"methods": {"gossip.query": {"result": {"entries": [
                  {"key": "capability.advertise:g:v", "value": "widget"}]}}}})"),
      {"--name", "kellisar"});
  LogCapture log(kRoutingLog);
  const auto answer = ask(handle_capability_resolve, R"({"capability": "widget"})");
  ASSERT_TRUE(answer) << answer.error().full();
  // An answer from gossip has a gate and mesh routing in place of an endpoint, and its locality is
  // "remote".
  EXPECT_EQ(*answer, parse(R"({"capability": "widget", "gate": "g", "locality": "remote",
                               "provider_count": 1, "resolved": true, "routing": "mesh",
                               "vantle": "v"})"));
  EXPECT_EQ(log.count(spdlog::level::info, "   ✓ Resolved widget → v @ g via gossip in "), 1u);

  const auto recorded = metrics();
  // The second lookup succeeded for the caller, yet its record says failure: a metric describes
  // local discovery, with its error and an empty path, and not the fallback.
  ASSERT_EQ(recorded.size(), 2u) << "both lookups are recorded";
  for (const auto& metric : recorded) {
    EXPECT_FALSE(metric.success);
    EXPECT_EQ(metric.error, expected_error);
    EXPECT_TRUE(metric.routed_through.empty());
  }
}

TEST_F(RoutingQueries, DiscoverAnswersTheRouteWithItsOwnCapabilityName) {
  // Sockets there for the providers that are, and none for the one whose vantle is not running.
  test_support::BoundSocket ferrox(vantle_socket("f.sock"), true);
  // The bound sockets are locals so that they exist through all the discover calls; health in the
  // answers follows from whether a socket is there.
  test_support::BoundSocket lyrion(vantle_socket("l.sock"), true);
  test_support::BoundSocket grubwick(vantle_socket("g.sock"), true);
  register_provider("security", "ferrox", vantle_socket("f.sock"));
  register_provider("discovery", "lyrion", vantle_socket("l.sock"));
  register_provider("storage", "grubwick", vantle_socket("g.sock"));
  // Registered without a socket behind it. Discover must still answer with this provider and mark
  // it as not healthy, rather than fail.
  register_provider("stun", "lyrion", vantle_socket("gone.sock"));
  struct Case {
    const char* params;
    const char* answer;  // "{dir}" stands for the directory of the sockets
  };
  // A plain name gives a null atomic_type and its own providers. A composed name such as
  // secure_http gathers the security and discovery providers, keeps the asked name as the
  // capability, and takes the discovery member's endpoint, l.sock, as primary. Each member lists
  // the capability it was found for, not the composed one.
  const std::vector<Case> cases = {
      {R"({"capability": "storage"})",
       R"({"atomic_type": null, "capability": "storage",
           "primary_endpoint": "unix://{dir}/g.sock",
           "vantles": [{"capabilities": ["storage"], "endpoint": "unix://{dir}/g.sock",
                        "healthy": true, "name": "grubwick"}]})"},
      {R"({"domain": "secure_http"})",
       R"({"atomic_type": "Tower", "capability": "secure_http",
           "primary_endpoint": "unix://{dir}/l.sock",
           "vantles": [{"capabilities": ["security"], "endpoint": "unix://{dir}/f.sock",
                        "healthy": true, "name": "ferrox"},
                       {"capabilities": ["discovery"], "endpoint": "unix://{dir}/l.sock",
                        "healthy": true, "name": "lyrion"}]})"},
      {R"({"capability": "stun"})",
       R"({"atomic_type": null, "capability": "stun",
           "primary_endpoint": "unix://{dir}/gone.sock",
           "vantles": [{"capabilities": ["stun"], "endpoint": "unix://{dir}/gone.sock",
                        "healthy": false, "name": "lyrion"}]})"},
  };
  const std::string dir = (temp_.path() / "vantles").string();
  LogCapture log(kRoutingLog);
  for (const auto& c : cases) {
    std::string expected = c.answer;
    // Each pass replaces one marker, 5 being the length of "{dir}". The search starts over from
    // the front and ends because the directory path does not contain the marker itself.
    for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}"))
      expected.replace(at, 5, dir);
    const auto answer = ask(handle_capability_discover, c.params);
    ASSERT_TRUE(answer) << c.params << ": " << answer.error().full();
    EXPECT_EQ(*answer, parse(expected)) << c.params;
  }
  EXPECT_TRUE(log.has(spdlog::level::info, "🔍 Discover capability: secure_http"));

  // Storage and security are both registered above, and this second composed name gives another
  // type, "Nest".
  const auto nest = ask(handle_capability_discover, R"({"capability": "secure_storage"})");
  ASSERT_TRUE(nest) << nest.error().full();
  EXPECT_EQ(nest->at("atomic_type"), "Nest");
  EXPECT_EQ(nest->at("capability"), "secure_storage");

  const auto expected = discovery_failure("nothing_here");
  // The unserved name fails with discovery's own message, as in route and resolve.
  const auto unserved = ask(handle_capability_discover, R"({"capability": "nothing_here"})");
  ASSERT_FALSE(unserved);
  EXPECT_EQ(unserved.error().message(), expected);
  EXPECT_TRUE(metrics().empty()) << "discover records nothing";
}

TEST_F(RoutingQueries, MetricsListEveryRecordOldestFirst) {
  // Null params are accepted here, unlike in the other queries, and an empty history is an empty
  // list with a total of 0.
  EXPECT_EQ(ask(handle_capability_metrics, "null").value(),
            parse(R"({"metrics": [], "total_requests": 0})"));

  const auto socket = vantle_socket("corlath.sock");
  auto provider = test_support::start_standin(
      "corlath", socket, parse(R"({"methods": {"crypto.sign": {"echo": true}}})"));
  register_provider("crypto", "corlath", socket);
  // The three calls give a success, a failure and a routed request, in that order, so each row
  // below can be recognised by its place.
  ASSERT_TRUE(ask(handle_capability_resolve, R"({"capability": "crypto"})"));
  ASSERT_FALSE(ask(handle_capability_resolve, R"({"capability": "nothing_here"})"));
  ASSERT_TRUE(ask(handle_capability_route, R"({"capability": "crypto", "method": "crypto.sign"})"));

  const auto answer = ask(handle_capability_metrics, R"({"ignored": [1]})").value();
  // The earlier metrics call is not counted: the total covers the two lookups and the route.
  EXPECT_EQ(answer.at("total_requests"), 3);
  const auto& rows = answer.at("metrics").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("method"), "capability.resolve");
  // A successful row carries the "error" member as null instead of leaving it out; the failed one
  // carries text.
  EXPECT_EQ(rows[0].at("error"), nullptr);
  EXPECT_EQ(rows[1].at("capability"), "nothing_here");
  EXPECT_EQ(rows[1].at("success"), false);
  EXPECT_TRUE(rows[1].at("error").is_string());
  EXPECT_EQ(rows[2].at("method"), "crypto.sign");
  EXPECT_EQ(rows[2].at("routed_through"), parse(R"(["corlath"])"));
  // The view points into the answer, which is a local copy and outlives it.
  const std::string_view stamp = rows[2].at("timestamp").as_string();
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
}

TEST(RoutingQueryRows, TimesCarryTheNumericOffsetAndAFractionOnlyWhenThereIsOne) {
  using namespace std::chrono;
  // A whole second, used as the base to which the fractions below are added.
  const base::UtcTime whole = sys_days{2026y / January / 2} + 3h + 4min + 5s;
  EXPECT_EQ(base::to_rfc3339_offset(whole), "2026-01-02T03:04:05+00:00");
  // The number of digits follows the fraction: 250 ms needs three, 1 µs needs six, and a whole
  // second shows neither digits nor a dot.
  EXPECT_EQ(base::to_rfc3339_offset(whole + 250ms), "2026-01-02T03:04:05.250+00:00");
  EXPECT_EQ(base::to_rfc3339_offset(whole + 1us), "2026-01-02T03:04:05.000001+00:00");
}

}  // namespace
}  // namespace halvex::capability_handlers
