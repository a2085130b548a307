// The route table assembled from every family's rows and the server's own, and the routes that
// this server answers itself, run through run_route on a server built as the serve sequence
// builds it.

#include "servers/neural_api_server/dispatch/route_table.hpp"

#include "base/json/write.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/serve/server.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace halvex::neural_api_server {
namespace {

using test_env::EnvScope;

// The first name of the row that `route` is, as its family's routes.cpp writes it.
std::string_view first_name_of(Route route) {
  // Rows are scanned in table order, so the first hit is the name its row lists first. Every alias
  // of a route therefore gives the same string, which lets tests compare rows by a readable name.
  // A route with no entry gives the marker text, which then shows up in the failed comparison.
  for (const auto& entry : route_names()) {
    if (entry.route == route) return entry.name;
  }
  return "<no row>";
}

// Pins the size of the table, so adding or removing a name or a row means changing the counts
// here. The set insert reports a repeated name at once, with the name in the message, and the
// lookup of each name must lead back to the route of its own entry.
TEST(MethodTable, HoldsEveryNameOnceAndEveryRoute) {
  std::set<std::string_view> names;
  std::set<Route> routes;
  for (const auto& entry : route_names()) {
    EXPECT_TRUE(names.insert(entry.name).second) << "duplicate " << entry.name;
    routes.insert(entry.route);
    EXPECT_EQ(route_for_method(entry.name), entry.route) << entry.name;
  }
  EXPECT_EQ(names.size(), 224u);
  // Fatal, because begin() and rbegin() are dereferenced next and an empty set has neither. With
  // 108 distinct routes, a first row of 0 and a last of 107 fit a numbering without gaps.
  ASSERT_EQ(routes.size(), 108u);
  EXPECT_EQ(routes.begin()->row, 0u);
  EXPECT_EQ(routes.rbegin()->row, 107u);
  // The forwarded names share one row, so they are counted by comparing routes with that of one of
  // them. 67 of the 224 names belong to it, which leaves 157 names for the other 107 rows. A
  // missing name makes value() throw and ends the test.
  const Route forwarded_route = route_for_method("tower.publish").value();
  std::size_t forwarded = 0;
  for (const auto& entry : route_names()) {
    forwarded += entry.route == forwarded_route ? 1 : 0;
  }
  EXPECT_EQ(forwarded, 67u);
}

// Each row says what it does, in one sentence, and names the file of its handler.
TEST(MethodTable, EveryRowNamesWhatItDoesAndWhereItsHandlerIs) {
  // Handler paths are relative to src, so the test reads the source tree at run time. Moving a
  // handler file without changing its row fails here.
  const auto src = std::filesystem::path(HALVEX_SOURCE_DIR) / "src";
  for (const auto& entry : route_names()) {
    EXPECT_TRUE(entry.summary.ends_with('.')) << entry.name << ": " << entry.summary;
    EXPECT_TRUE(entry.handler_file.ends_with(".cpp")) << entry.name << ": " << entry.handler_file;
    EXPECT_TRUE(std::filesystem::is_regular_file(src / entry.handler_file))
        << entry.name << ": " << entry.handler_file;
  }
}

// Covers aliases, names that head their own row, and forwarded names from several domains, which
// all end at "tower.publish". Close names can part ways: "composition.nucleus_health" goes to
// "composition.health", while "nest.health" goes to "composition.nest_health".
TEST(MethodTable, SampleNamesReachTheirRoutes) {
  struct Case {
    std::string_view name;
    std::string_view row;  // the first name of its route's row
  };
  const Case cases[] = {
      {"graph.list", "neural_api.list_graphs"},
      {"neural_api.list_graphs", "neural_api.list_graphs"},
      {"graph.load", "neural_api.get_graph"},
      {"list", "neural_api.get_vantles"},
      {"vantle.list", "neural_api.get_vantles"},
      {"composition.nucleus_health", "composition.health"},
      {"nest.health", "composition.nest_health"},
      {"nest.capabilities", "nest.capabilities"},
      {"discovery.find_by_capability", "capability.discover"},
      {"capability.call", "capability.call"},
      {"composition.patterns.reload", "neural_api.composition_patterns_reload"},
      {"agent.auto_meld", "agent.create"},
      {"neural_api.proxy_http", "neural_api.proxy_http"},
      {"tower.publish", "tower.publish"},
      {"dag.session.create", "tower.publish"},
      {"nest.store", "tower.publish"},
      {"onion.status", "tower.publish"},
      {"health", "health"},
      {"health.check", "health"},
      {"zrqn.negotiate", "zrqn.negotiate"},
      {"auth.peer_info", "auth.peer_info"},
      {"composition.deploy", "composition.deploy"},
      {"composition.deploy.shadow", "composition.deploy.shadow"},
      {"weight_health", "neural_api.weight_health"},
      {"identity", "identity.get"},
      {"nucleus.emit", "nucleus.emit_spore"},
      {"capability.prune", "capability.prune"},
      {"system.compute", "system.compute"},
      {"system.load", "system.load"},
  };
  for (const auto& c : cases) {
    const auto route = route_for_method(c.name);
    // Fatal, since the next line dereferences the optional.
    ASSERT_TRUE(route.has_value()) << c.name;
    EXPECT_EQ(first_name_of(*route), c.row) << c.name;
  }
}

// Lookup folds no case, trims no blanks and matches no prefix. "graph.lis" is one letter short of
// a known name, "graph.listx" one letter over, and "nest.healthy" extends the known "nest.health";
// each must come back empty.
TEST(MethodTable, LookupIsExact) {
  for (const std::string_view name :
       {"Graph.List", "GRAPH.LIST", "graph.list ", " graph.list", "graph.", "", "graph.lis",
        "graph.listx", "storage.put_blob", "nest.healthy"}) {
    EXPECT_FALSE(route_for_method(name).has_value()) << '"' << name << '"';
  }
}

// GoogleTest builds a new fixture for each test, so every test has its own server, and state such
// as the escalation flag starts afresh. Requests are handed straight to run_route; the server
// never listens on a socket.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the server is created, so that settings of the surrounding shell cannot
    // change the answers, such as the "permissive" mode that the auth test expects.
    for (const auto* name : {"HALVEX_AUTH_MODE", "FERROX_SOCKET", "HALVEX_GATE_ID"}) {
      env.unset(name);
    }
    // The socket path is never bound, because nothing here serves, and the weight store lives in
    // memory, so a test leaves no weights on disk.
    server = NeuralApiServer::create(
        "graphs", "fam", "/nonexistent/halvex.sock",
        neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron()));
  }

  // Absent params stay distinct from a JSON null, and tests use both. The method is copied into
  // the request because the lookup below still needs it; an unknown name makes value() throw. The
  // fixed id 7 is what result_of and error_of expect back.
  DispatchOutcome call(std::string method,
                       std::optional<boost::json::value> params = std::nullopt) {
    RouteRequest request;
    request.method = method;
    request.params = std::move(params);
    request.id = 7;
    const auto route = route_for_method(method).value();
    return test_support::run(io, run_route(server, route, std::move(request)));
  }

  // The "result" of a success, failing the test otherwise.
  boost::json::value result_of(std::string method,
                               std::optional<boost::json::value> params = std::nullopt) {
    auto outcome = call(method, std::move(params));
    const auto* success = std::get_if<DispatchSuccess>(&outcome);
    if (success == nullptr) {
      // The outcome may be moved here because the function returns right after. The null it
      // returns makes a later at() in the caller throw, so the test cannot go on with a false
      // result.
      ADD_FAILURE() << method << " did not succeed: "
                    << boost::json::serialize(outcome_to_response(std::move(outcome)).document());
      return nullptr;
    }
    const auto response = success->response.document();
    EXPECT_EQ(response.at("id"), 7);
    return response.at("result");
  }

  DispatchError error_of(std::string method,
                         std::optional<boost::json::value> params = std::nullopt) {
    auto outcome = call(method, std::move(params));
    const auto* error = std::get_if<DispatchError>(&outcome);
    if (error == nullptr) {
      ADD_FAILURE() << method << " did not fail: "
                    << boost::json::serialize(outcome_to_response(std::move(outcome)).document());
      return {};
    }
    EXPECT_EQ(error->id, 7);
    return *error;
  }

  // The strings are taken by value, so they live in the coroutine's frame across the co_await. The
  // router is only referred to and has to outlive the run; the fixture's server holds it.
  static boost::asio::awaitable<bool> register_provider(neural_router::NeuralRouter& router,
                                                        std::string capability,
                                                        std::string socket) {
    std::string vantle = "vimble";
    std::string source = "test";
    co_await router.register_unix_capability(std::move(capability), std::move(vantle),
                                             std::move(socket), std::move(source));
    co_return true;
  }

  EnvScope env;
  boost::asio::io_context io;
  ServerHandle server;
};

// No connection lies behind these calls, and the caller is then reported as loopback without a
// token.
TEST_F(Routes, AuthMethodsReportTheGateAndTheCaller) {
  EXPECT_EQ(result_of("auth.mode"), boost::json::parse(R"({"mode":"permissive"})"));
  const auto peer = result_of("auth.peer_info");
  EXPECT_EQ(peer.at("origin"), "Loopback");
  EXPECT_EQ(peer.at("has_token"), false);
  EXPECT_EQ(result_of("auth.check").at("mode"), "permissive");
}

// A deferred request counts as a success, not as an error. Absent params are echoed as an empty
// object, given ones unchanged.
TEST_F(Routes, SporeInstantiateIsDeferredAndEchoesItsParams) {
  const auto without = result_of("spore.instantiate");
  EXPECT_EQ(without,
            boost::json::parse(R"({"reason":"istrek Tier 3 VM provisioning not yet available",
                                    "spore_params":{},"status":"deferred"})"));
  const auto with = result_of("spore.instantiate", boost::json::parse(R"({"image":"x","n":[1]})"));
  EXPECT_EQ(with.at("spore_params"), boost::json::parse(R"({"image":"x","n":[1]})"));
}

TEST_F(Routes, EmitSporeRefusesAMissingSporeId) {
  // Null params, a null id, a number, an empty string and an array are all refused alike, with the
  // JSON-RPC code for an internal error.
  for (const char* params :
       {"null", R"({"spore_id":null})", R"({"spore_id":7})", R"({"spore_id":""})", "[1]"}) {
    const auto error = error_of("nucleus.emit_spore", boost::json::parse(params));
    EXPECT_EQ(error.code, -32603) << params;
    EXPECT_EQ(error.message, "Internal error: nucleus.emit_spore requires a spore_id parameter");
  }
  // With a spore id the nest signal is fired; this server's graphs hold none.
  const std::string signals = (server->graphs_dir / "signals").string();
  // The dot in the signal name becomes an underscore in the file name: nest.emit_spore is looked
  // up as signals/nest_emit_spore.toml under the graphs directory.
  EXPECT_EQ(error_of("nucleus.emit", boost::json::parse(R"({"spore_id":"s1"})")).message,
            "Internal error: Signal graph not found: nest.emit_spore (expected at " + signals +
                "/nest_emit_spore.toml)");
  // Unlike the emit method, ingest gets as far as the graph lookup without any params.
  EXPECT_EQ(error_of("nucleus.ingest").message,
            "Internal error: Signal graph not found: nest.ingest_spore (expected at " + signals +
                "/nest_ingest_spore.toml)");
}

// Params that are absent, not an object, or hold a tier that is no string fall back to "tower"
// with its five domains. A string that is not recognised gives "standalone" with none; "NODE"
// shows that case matters. "nucleus" is recognised, yet also lists no domains.
TEST_F(Routes, PlanTierReadsTheTierName) {
  struct Case {
    std::optional<const char*> params;
    const char* tier;
    std::size_t domains;
  };
  const Case cases[] = {
      {std::nullopt, "tower", 5},
      {R"({"tier":"node"})", "node", 3},
      {R"({"tier":"NODE"})", "standalone", 0},
      {R"({"tier":5})", "tower", 5},
      {R"({"tier":"nucleus"})", "nucleus", 0},
      {R"([1,2])", "tower", 5},
  };
  for (const auto& c : cases) {
    std::optional<boost::json::value> params;
    if (c.params) params = boost::json::parse(*c.params);
    const auto plan = result_of("neural_api.plan_tier", params);
    EXPECT_EQ(plan.at("tier"), c.tier) << c.params.value_or("absent");
    EXPECT_EQ(plan.at("domains").as_array().size(), c.domains) << c.tier;
  }
  EXPECT_EQ(result_of("neural_api.plan_tier").at("domains"),
            boost::json::parse(R"(["security","crypto","discovery","network","defense"])"));
}

TEST_F(Routes, RouterViews) {
  const auto reloaded = result_of("composition.patterns.reload");
  EXPECT_EQ(reloaded.at("reloaded"), true);
  const auto listing = result_of("neural_api.composition_patterns");
  // Compared with the count from the reload rather than a fixed number, so adding a pattern does
  // not break the test.
  EXPECT_EQ(listing.at("count"), reloaded.at("pattern_count"));

  // The router is new and nothing has been registered, so there is nothing to probe and the counts
  // are zero.
  EXPECT_EQ(result_of("capability.prune"), boost::json::parse(R"({"probed":0,"pruned":0})"));
  EXPECT_EQ(result_of("neural_api.utilization").at("tracked_methods"), 0);
  EXPECT_EQ(result_of("neural_api.training_data").at("count"), 0);
  const auto health = result_of("weight_health");
  EXPECT_EQ(health.at("healthy"), true);
  EXPECT_EQ(health.at("summary").at("entries"), 0);
  EXPECT_TRUE(health.at("perceptron").is_object());
}

TEST_F(Routes, StatusMethodsOfTheServer) {
  EXPECT_EQ(result_of("health.liveness").at("status"), "alive");
  EXPECT_FALSE(server->zrqn_escalated.load());
  // The answer carries the flag's value from before the call: false the first time, true the
  // second, while the flag itself stays set.
  EXPECT_EQ(result_of("zrqn.escalate").at("previously_escalated"), false);
  EXPECT_TRUE(server->zrqn_escalated.load());
  EXPECT_EQ(result_of("zrqn.escalate").at("previously_escalated"), true);
}

// "capability.call" and the forwarded names reach the capability handlers: a provider registered
// for the domain answers.
TEST_F(Routes, CapabilityCallsReachTheProvider) {
  for (const auto* name : {"FAMILY_ID", "HALVEX_FAMILY_ID", "IPC_PROTOCOL", "XDG_RUNTIME_DIR"}) {
    env.unset(name);
  }
  test_support::TempDir dir;
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  const auto socket = dir.file("vimble.sock");
  auto child = test_support::start_standin(
      "vimble", socket,
      boost::json::parse(R"({"methods":{"nest.store":{"echo":true},"store":{"echo":true},)"
                         R"("demo.echo":{"echo":true},"echo":{"echo":true}}})"));
  test_support::run(io, register_provider(*server->router, "nest", socket));
  test_support::run(io, register_provider(*server->router, "demo", socket));

  EXPECT_EQ(result_of("nest.store", boost::json::parse(R"({"key":"k"})")),
            boost::json::parse(R"({"key":"k"})"));
  // Only the args come back, so the capability and operation around them were taken off before the
  // call was forwarded.
  EXPECT_EQ(
      result_of("capability.call",
                boost::json::parse(R"({"capability":"demo","operation":"echo","args":{"n":1}})")),
      boost::json::parse(R"({"n":1})"));
}

TEST_F(Routes, SystemComputeIgnoresItsParams) {
  env.set("HALVEX_GATE_ID", "gate-x");
  const auto plain = result_of("system.compute");
  const auto with = result_of("system.compute", boost::json::parse(R"({"ignored":true})"));
  EXPECT_TRUE(plain.at("gpus").is_array());
  // as_uint64 throws unless the number is held as unsigned, so the kind of the value is checked
  // along with its size.
  EXPECT_GE(plain.at("cpu_cores").as_uint64(), 1u);
  EXPECT_EQ(plain.at("cpu_cores"), with.at("cpu_cores"));
  EXPECT_EQ(plain.at("ram_gb"), with.at("ram_gb"));
}

}  // namespace
}  // namespace halvex::neural_api_server
