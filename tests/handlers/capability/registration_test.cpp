// Registration of capabilities, methods and gates, called directly on a real router and
// translation registry.

#include "handlers/capability/registration.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "handlers/capability/capability_test_support.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/registered_texts.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::capability_handlers {
namespace {

using spdlog::level::debug;
using spdlog::level::info;
using test_logs::LogCapture;
using test_support::run;

// Passed to every LogCapture here. It has to match the name the handlers log under, or the checks
// on captured messages find nothing.
constexpr const char* kRegistrationLog = "halvex_atomic_deploy::handlers::capability::registration";

using RegistrationHandler = std::function<boost::asio::awaitable<base::Result<boost::json::value>>(
    const CapabilityHandlers&, boost::json::value)>;

using handler_testing::parse;

// Builds the expected endpoint straight from a path, without the parser. A parsing mistake in a
// handler therefore cannot show up on both sides of a comparison and cancel out.
types::TransportEndpoint unix_endpoint(std::string path) {
  return types::TransportEndpoint(types::UnixSocket{std::move(path)});
}

// Gives each test its own router, in-memory weight store and translation registry, so the counts
// below start from zero. Handlers are coroutines; the helpers run each one to its end on io_
// before returning, so a test can inspect the registries straight after a call.
class Registration : public ::testing::Test {
 protected:
  Registration() {
    // These registrations live outside the fixture and would survive from one test to the next, so
    // they are cleared before the router is created.
    core::socket_discovery::capability_domains_testing::clear_registrations();
    router_ = neural_router::NeuralRouter::create("regtest",
                                                  learned_routing::RoutingWeightStore::in_memory(),
                                                  learned_routing::RoutingPerceptron());
    // The gate registry is not among the values given here. Tests reach it through routing.gates
    // and rely on it being present and empty at the start.
    handlers_.routing = {"regtest", router_,
                         std::make_shared<capability_translation::SharedTranslationRegistry>()};
  }

  // Hands back the raw result so that answer() and refusal() can each demand the outcome they
  // expect. The handler takes handlers_ by reference, which is sound because the coroutine
  // finishes inside this call, while the fixture is alive.
  base::Result<boost::json::value> call(const RegistrationHandler& handler,
                                        std::string_view params) {
    return run(io_, handler(handlers_, parse(params)));
  }
  // The answer's text, members in the order the handler wrote them.
  std::string answer(const RegistrationHandler& handler, std::string_view params) {
    auto result = call(handler, params);
    // The streamed text is evaluated only when the check fails, so error() is read only from a
    // result that holds one. A fatal ASSERT cannot be used in a function that returns a value; the
    // empty string returned instead makes the caller's comparison fail as well.
    EXPECT_TRUE(result) << result.error().full();
    return result ? json::to_text(*result) : std::string();
  }
  // The mirror of answer(): an unexpected success is reported with its JSON and yields an empty
  // string, which matches none of the expected messages.
  std::string refusal(const RegistrationHandler& handler, std::string_view params) {
    auto result = call(handler, params);
    EXPECT_FALSE(result) << json::to_text(*result);
    return result ? std::string() : result.error().full();
  }

  // A failed lookup is turned into an empty list, so callers check the size, or use at(), before
  // they look at an entry.
  std::vector<types::RegisteredCapability> providers(std::string capability) {
    return run(io_, router_->providers_of(std::move(capability)))
        .value_or(std::vector<types::RegisteredCapability>{});
  }
  // Counts (capability, vantle) entries rather than capability names: two vantles under one
  // capability count as two. This is the number that the registry bound applies to.
  std::size_t registrations() const {
    return router_->with_capabilities([](const neural_router::CapabilityMap& map) {
      std::size_t count = 0;
      for (const auto& [name, list] : map) count += list.size();
      return count;
    });
  }
  // (provider, method, socket) of the translation stored under `semantic`.
  std::optional<std::vector<std::string>> translation(std::string_view semantic) const {
    // The entry belongs to the registry, so its texts are copied out inside the callback and no
    // pointer leaves it. The return type is spelled out because the two return statements have
    // different types, which a lambda cannot deduce.
    return handlers_.routing.translations->read(
        [&](const auto& registry) -> std::optional<std::vector<std::string>> {
          const auto* found = registry.find(semantic);
          if (found == nullptr) return std::nullopt;
          return std::vector<std::string>{found->provider, found->method, found->socket};
        });
  }
  std::size_t translation_count() const {
    return handlers_.routing.translations->read(
        [](const auto& registry) { return registry.list_all().size(); });
  }
  std::size_t gate_count() const {
    return handlers_.routing.gates->read(
        [](const capability_call::GateRegistry& gates) { return gates.size(); });
  }

  // Declared first and so destroyed last: the router and the handlers are gone before the context
  // they ran on.
  boost::asio::io_context io_;
  std::shared_ptr<neural_router::NeuralRouter> router_;
  CapabilityHandlers handlers_;
};

// Named objects of one type, so that the case tables can hold plain pointers to them and the
// helpers need no templates.
const RegistrationHandler kRoute = handle_route_register;
const RegistrationHandler kMethod = handle_method_register;
const RegistrationHandler kCapability = handle_capability_register;
const RegistrationHandler kGate = handle_gate_register;
const RegistrationHandler kGateList = handle_gate_list;

// One refused request. The name is printed when a case fails, since many cases share the same
// message.
struct RefusalCase {
  const char* name;
  const RegistrationHandler* handler;
  const char* params;
  const char* message;
};

// Some cases carry two problems to pin the order of checks: gate "local" with the endpoint "word"
// must be refused for its name, before the endpoint is parsed. Others put something valid beside
// the bad part, such as "crypto.sign" before 7 or a gate beside a bad transport, so that the zero
// counts at the end prove nothing was stored early. Null params have their own message, while
// another non-object such as 5 is reported as a missing first field.
TEST_F(Registration, RefusesBadParamsWithTheirMessagesAndWritesNothing) {
  const RefusalCase cases[] = {
      {"route null", &kRoute, "null", "Missing parameters"},
      {"route not object", &kRoute, "5", "Missing 'vantle' field"},
      {"route vantle number", &kRoute, R"({"vantle":1,"transport":"/s.sock","capabilities":["a"]})",
       "Missing 'vantle' field"},
      {"route no transport", &kRoute, R"({"vantle":"v","capabilities":["a"]})",
       "Missing 'transport' field"},
      {"route caps absent", &kRoute, R"({"vantle":"v","transport":"/s.sock"})",
       "Missing or invalid 'capabilities' array"},
      {"route caps object", &kRoute, R"({"vantle":"v","transport":"/s.sock","capabilities":{}})",
       "Missing or invalid 'capabilities' array"},
      {"route caps empty", &kRoute, R"({"vantle":"v","transport":"/s.sock","capabilities":[]})",
       "'capabilities' array must not be empty"},
      {"route bad transport", &kRoute,
       R"({"vantle":"v","transport":"nowhere","capabilities":["a"],"gate":"g"})",
       "Failed to parse transport endpoint: nowhere"},
      {"method null", &kMethod, "null", "Missing parameters"},
      {"method no vantle", &kMethod, R"({"transport":"/s.sock","methods":["a.b"]})",
       "Missing 'vantle' field"},
      {"method methods string", &kMethod, R"({"vantle":"v","transport":"/s.sock","methods":"a.b"})",
       "Missing or invalid 'methods' array"},
      {"method methods empty", &kMethod, R"({"vantle":"v","transport":"/s.sock","methods":[]})",
       "'methods' array must not be empty"},
      {"method bad transport", &kMethod, R"({"vantle":"v","transport":"word","methods":["a.b"]})",
       "Failed to parse transport endpoint: word"},
      {"method non-text", &kMethod,
       R"({"vantle":"v","transport":"/s.sock","methods":["crypto.sign",7]})",
       "Each method must be a string, got: 7"},
      {"method none valid", &kMethod,
       R"({"vantle":"v","transport":"/s.sock","methods":["nodot",".lead","trail."]})",
       "No valid 'domain.operation' methods found in array"},
      {"capability null", &kCapability, "null", "Missing parameters"},
      {"capability absent", &kCapability, R"({"vantle":"v","socket":"/s.sock"})",
       "Missing 'capability' field"},
      {"capability vantle absent", &kCapability, R"({"capability":"c","socket":"/s.sock"})",
       "Missing 'vantle' field"},
      {"capability socket number", &kCapability, R"({"capability":"c","vantle":"v","socket":3})",
       "Missing 'socket' field"},
      {"gate null", &kGate, "null", "Missing parameters"},
      {"gate absent", &kGate, R"({"endpoint":"/g.sock"})", "Missing 'gate' field"},
      {"gate endpoint absent", &kGate, R"({"gate":"lab"})", "Missing 'endpoint' field"},
      {"gate local before endpoint", &kGate, R"({"gate":"local","endpoint":"word"})",
       "Cannot register 'local' as a remote gate"},
      {"gate bad endpoint", &kGate, R"({"gate":"lab","endpoint":"word"})",
       "Failed to parse endpoint: word"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(*c.handler, c.params), c.message) << c.name;
  }
  // All the cases ran on the same registries, so these three counts cover every refusal above: one
  // stray write by any of them would show here.
  EXPECT_EQ(registrations(), 0u);
  EXPECT_EQ(translation_count(), 0u);
  EXPECT_EQ(gate_count(), 0u);
}

// "registered" counts the array's items, not the resulting entries: crypto, crypto, security gives
// 3 in the answer and in the log, but only two entries in the router. The answer also echoes the
// list with its repeat.
TEST_F(Registration, RouteRegisterRegistersEachCapabilityWithGateAndSourceLabel) {
  LogCapture logs(kRegistrationLog);
  EXPECT_EQ(answer(kRoute, R"({"vantle":"ferrox","transport":"/run/f.sock",
                              "capabilities":["crypto","crypto","security"],
                              "gate":"lab","source":"boot"})"),
            R"({"capabilities":["crypto","crypto","security"],"endpoint":"/run/f.sock",)"
            R"("gate":"lab","registered":3,"vantle":"ferrox"})");
  const auto crypto = providers("crypto");
  ASSERT_EQ(crypto.size(), 1u);  // the repeat updated the one entry
  EXPECT_EQ(crypto[0].vantle_name.view(), "ferrox");
  EXPECT_EQ(crypto[0].endpoint, unix_endpoint("/run/f.sock"));
  // With a gate, the stored source is the request's source and the gate joined by "@", here "boot"
  // and "lab".
  EXPECT_EQ(crypto[0].source.view(), "boot@lab");
  EXPECT_EQ(providers("security").size(), 1u);
  // The gate was unknown before, so route.register stored it with the route's own transport as its
  // endpoint.
  EXPECT_EQ(handlers_.routing.gates->read(
                [](const capability_call::GateRegistry& g) { return g.get_remote("lab"); }),
            unix_endpoint("/run/f.sock"));
  EXPECT_TRUE(logs.has(info, "🌉 gate.register (via route.register): lab → /run/f.sock"));
  EXPECT_TRUE(
      logs.has(info, "📝 route.register: 3 capabilities for ferrox @ /run/f.sock (gate: lab)"));
}

TEST_F(Registration, RouteRegisterWithoutGateKeepsPlainSourceAndAnswersNullGate) {
  LogCapture logs(kRegistrationLog);
  EXPECT_EQ(answer(kRoute, R"({"vantle":"v","transport":"unix:///s.sock","capabilities":["a"],
                              "gate":7,"source":false})"),
            R"({"capabilities":["a"],"endpoint":"unix:///s.sock","gate":null,"registered":1,)"
            R"("vantle":"v"})");
  EXPECT_EQ(providers("a").at(0).source.view(), "route.register");
  EXPECT_TRUE(logs.has(info, "📝 route.register: 1 capabilities for v @ unix:///s.sock"));
  EXPECT_EQ(gate_count(), 0u);
}

// The type of each item is checked while registering, so "a" is already stored when 5 stops the
// loop, and "b" is not reached. This differs from method.register, where a non-text item leaves
// nothing behind, and from the length limits, which route.register checks before its first write.
TEST_F(Registration, RouteRegisterStopsAtANonTextCapabilityKeepingEarlierOnes) {
  EXPECT_EQ(refusal(kRoute, R"({"vantle":"v","transport":"/s.sock","capabilities":["a",5,"b"]})"),
            "Each capability must be a string, got: 5");
  EXPECT_EQ(providers("a").size(), 1u);
  EXPECT_TRUE(providers("b").empty());
}

// A gate registered explicitly wins over the transport of a later route, so "lab" keeps its TCP
// address. The name "local" is the exception: gate.register refuses it, and route.register sets it
// again on every call.
TEST_F(Registration, RouteRegisterLeavesAKnownGateAloneButRestoresLocalEachTime) {
  answer(kGate, R"({"gate":"lab","endpoint":"tcp://10.0.0.5:9000"})");
  // Started after the gate.register call, so that only messages from the route.register calls are
  // captured.
  LogCapture logs(kRegistrationLog);
  answer(kRoute, R"({"vantle":"v","transport":"/s.sock","capabilities":["a"],"gate":"lab"})");
  EXPECT_EQ(handlers_.routing.gates
                ->read([](const capability_call::GateRegistry& g) { return g.get_remote("lab"); })
                ->to_uri(),
            "tcp://10.0.0.5:9000");
  EXPECT_EQ(logs.count(info, "🌉 gate.register (via route.register)"), 0u);

  // The second pass finds "local" already stored. Two log lines, not one, show that it was written
  // again rather than skipped as known.
  for (int i = 0; i < 2; ++i) {
    answer(kRoute, R"({"vantle":"v","transport":"/s.sock","capabilities":["a"],"gate":"local"})");
  }
  EXPECT_EQ(logs.count(info, "🌉 gate.register (via route.register): local"), 2u);
  EXPECT_EQ(answer(kGateList, "null").find(R"({"endpoint":"unix:///s.sock","gate":"local"})") !=
                std::string::npos,
            true);
}

// Of the seven names, "nodot" has no dot, ".x" no domain and "y." no operation; these three are
// dropped without an error and four remain. The domain ends at the first dot, so "a.b.c" belongs
// to "a". Domains are answered once each in order of first appearance: crypto, storage, a.
TEST_F(Registration, MethodRegisterRegistersDomainsAndSelfTranslations) {
  LogCapture logs(kRegistrationLog);
  EXPECT_EQ(answer(kMethod, R"({"vantle":"ferrox","transport":"/f.sock",
      "methods":["crypto.sign","nodot","storage.put","crypto.verify",".x","y.","a.b.c"]})"),
            R"({"domains":["crypto","storage","a"],"endpoint":"/f.sock","registered":4,)"
            R"("vantle":"ferrox"})");
  EXPECT_TRUE(logs.has(info, "📝 method.register: 4 methods across 3 domains for ferrox @ /f.sock"));
  for (const char* domain : {"crypto", "storage", "a"}) {
    const auto entries = providers(domain);
    ASSERT_EQ(entries.size(), 1u) << domain;
    EXPECT_EQ(entries[0].source.view(), "method.register");
    EXPECT_EQ(entries[0].endpoint, unix_endpoint("/f.sock"));
  }
  // Each full name translates to itself, with the vantle as provider and the transport text as
  // socket.
  for (const char* semantic : {"crypto.sign", "crypto.verify", "storage.put", "a.b.c"}) {
    EXPECT_EQ(translation(semantic), (std::vector<std::string>{"ferrox", semantic, "/f.sock"}))
        << semantic;
  }
  // Exactly the four valid names; the dropped ones left no translation.
  EXPECT_EQ(translation_count(), 4u);
}

// An entry is identified by its capability and vantle, so the second call from ferrox changes the
// endpoint and source of the existing entry. The translation has to move to the new socket too, or
// calls by semantic name would still point at the old one.
TEST_F(Registration, ReRegistrationUpdatesEndpointsAndSocketsInPlace) {
  answer(kMethod, R"({"vantle":"ferrox","transport":"/old.sock","methods":["crypto.sign"]})");
  answer(kMethod,
         R"({"vantle":"ferrox","transport":"tcp://127.0.0.1:7000","methods":["crypto.sign"],
                     "source":"refresh"})");
  const auto entries = providers("crypto");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].endpoint.to_uri(), "tcp://127.0.0.1:7000");
  EXPECT_EQ(entries[0].source.view(), "refresh");
  EXPECT_EQ(translation("crypto.sign"),
            (std::vector<std::string>{"ferrox", "crypto.sign", "tcp://127.0.0.1:7000"}));

  // A second vantle adds a provider rather than replacing the first.
  answer(kCapability, R"({"capability":"crypto","vantle":"other","socket":"/o.sock"})");
  ASSERT_EQ(providers("crypto").size(), 2u);
  // A new provider goes behind the existing ones, so ferrox keeps index 0.
  EXPECT_EQ(providers("crypto")[1].vantle_name.view(), "other");
}

// A socket text that does not parse as an endpoint is taken here as a Unix socket path, so plain
// "ferrox" is accepted. The other registration handlers refuse such a word.
TEST_F(Registration, CapabilityRegisterAppliesSocketFallbackAndStringMappings) {
  LogCapture logs(kRegistrationLog);
  EXPECT_EQ(answer(kCapability, R"({"capability":"crypto","vantle":"ferrox","socket":"ferrox",
                                   "semantic_mappings":{"sign":"ed25519_sign","level":3}})"),
            R"({"capability":"crypto","socket":"ferrox","success":true,"vantle":"ferrox"})");
  const auto entries = providers("crypto");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].endpoint, unix_endpoint("ferrox"));
  EXPECT_EQ(entries[0].source.view(), "manual");
  EXPECT_TRUE(logs.has(info, "📝 Registering: crypto → ferrox (from manual)"));
  // The log counts the members of the mapping object before they are filtered: "sign" and "level"
  // make 2, although only "sign" has a text value and is stored.
  EXPECT_TRUE(logs.has(debug, "   Registering 2 semantic mappings for crypto"));
  // The mapping key is prefixed with the capability, so "sign" under "crypto" is stored as
  // "crypto.sign", while its value becomes the method to call.
  EXPECT_EQ(translation("crypto.sign"),
            (std::vector<std::string>{"ferrox", "ed25519_sign", "ferrox"}));
  EXPECT_EQ(translation_count(), 1u);

  // "unix://" and the bare path name the same endpoint; mappings that are not an object are
  // ignored.
  answer(kCapability, R"({"capability":"store","vantle":"a","socket":"unix:///x.sock",
                         "semantic_mappings":["put"]})");
  answer(kCapability, R"({"capability":"store","vantle":"b","socket":"/x.sock",
                         "semantic_mappings":"put","source":"cli"})");
  const auto store = providers("store");
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store[0].endpoint, store[1].endpoint);
  EXPECT_EQ(store[1].source.view(), "cli");
  // Still only the translation from the first call: neither the array nor the plain text added
  // one.
  EXPECT_EQ(translation_count(), 1u);
}

// "registered" or "updated" depends on whether the name was known, and an update leaves
// total_gates at 1. Names are case-sensitive: "Local" is an ordinary gate, although "local" is
// refused.
TEST_F(Registration, GateRegisterThenListShowsEveryGateAndUpdatesInPlace) {
  EXPECT_EQ(answer(kGateList, R"({"ignored":true})"), R"({"gates":[],"total":0})");
  LogCapture logs(kRegistrationLog);
  EXPECT_EQ(
      answer(kGate, R"({"gate":"lab","endpoint":"/lab/neural.sock"})"),
      R"({"endpoint":"/lab/neural.sock","gate":"lab","status":"registered","total_gates":1})");
  EXPECT_TRUE(logs.has(info, "🌉 gate.register: lab → /lab/neural.sock (new)"));
  EXPECT_EQ(answer(kGate, R"({"gate":"lab","endpoint":"tcp://192.168.1.4:9100"})"),
            R"({"endpoint":"tcp://192.168.1.4:9100","gate":"lab","status":"updated",)"
            R"("total_gates":1})");
  EXPECT_TRUE(logs.has(info, "🌉 gate.register: lab → tcp://192.168.1.4:9100 (updated)"));
  EXPECT_EQ(answer(kGate, R"({"gate":"Local","endpoint":"/other.sock"})"),
            R"({"endpoint":"/other.sock","gate":"Local","status":"registered","total_gates":2})");

  auto listed = call(kGateList, "null");
  ASSERT_TRUE(listed);
  const auto& object = listed->as_object();
  EXPECT_EQ(object.at("total"), 2);
  std::vector<std::string> gates;
  // Turned into text and sorted so that the test does not depend on the order in which the
  // registry lists its gates. The endpoints are URIs here, whereas gate.register echoed the text
  // it was sent.
  for (const auto& gate : object.at("gates").as_array()) gates.push_back(json::to_text(gate));
  std::sort(gates.begin(), gates.end());
  EXPECT_EQ(gates,
            (std::vector<std::string>{R"({"endpoint":"tcp://192.168.1.4:9100","gate":"lab"})",
                                      R"({"endpoint":"unix:///other.sock","gate":"Local"})"}));
}

// The stages build on each other and share one set of registries, so their order matters: each one
// relies on the exact counts left by those before it.
TEST_F(Registration, RefusesRequestsThatWouldOutgrowTheRegistries) {
  std::string many = R"({"vantle":"v","transport":"/s.sock","capabilities":[)";
  // The loop runs up to and including the limit, which gives 1001 names, one more than a request
  // may hold. Only the first name goes without a leading comma.
  for (std::size_t i = 0; i <= kMaxRegistrationItems; ++i)
    many += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
  many += "]}";
  EXPECT_EQ(refusal(kRoute, many),
            "'capabilities' has 1001 entries; at most 1000 are accepted in one request");

  // A full capability registry refuses new (capability, vantle) entries but still takes updates.
  router_->update_capabilities([](neural_router::CapabilityMap& map) {
    // Fills the map directly, to 99999 entries under one capability, instead of sending that many
    // requests. Each entry gets its own vantle name, as real registrations under one capability
    // would have.
    auto& list = map["filler"];
    list.resize(kMaxCapabilityRegistrations - 1);
    for (std::size_t i = 0; i < list.size(); ++i)
      list[i].vantle_name = base::SharedText("f" + std::to_string(i));
  });
  // One place is left: a batch of two would overflow a registry that is not full.
  EXPECT_EQ(refusal(kRoute, R"({"vantle":"v","transport":"/s.sock","capabilities":["new","newer"],
                              "gate":"g"})"),
            "Capability registry would be over its bound of 100000 (99999 registrations, 2 new); "
            "2 new registration(s) refused");
  // Takes the last place, bringing the registry to exactly 100000. The message changes from "would
  // be over its bound" to "is full" from here on.
  answer(kCapability, R"({"capability":"crypto","vantle":"ferrox","socket":"/a.sock"})");
  EXPECT_EQ(
      refusal(kRoute, R"({"vantle":"v","transport":"/s.sock","capabilities":["new"],"gate":"g"})"),
      "Capability registry is full (100000 registrations, at most 100000); 1 new "
      "registration(s) refused");
  EXPECT_EQ(gate_count(), 0u);  // refused before the gate was stored
  // The pair crypto and ferrox exists already, so this adds nothing new and passes although the
  // registry is full. A provider can thus still move to another socket.
  answer(kCapability, R"({"capability":"crypto","vantle":"ferrox","socket":"/b.sock"})");
  EXPECT_EQ(providers("crypto").at(0).endpoint, unix_endpoint("/b.sock"));

  // A full translation registry refuses new semantic names before any domain is registered.
  handlers_.routing.translations->write([](capability_translation::TranslationRegistry& registry) {
    // Starting at 1 stores 99999 translations and leaves one place free, as with the capabilities
    // above.
    for (std::size_t i = 1; i < kMaxRegisteredTranslations; ++i) {
      const std::string name = "t.m" + std::to_string(i);
      registry.register_translation(name, "t", name, "/t.sock", std::nullopt, false);
    }
  });
  // The capability registry is full at this point too, but crypto and ferrox are known there. The
  // refusal can therefore only come from the two new semantic names: 99999 and 2 would make
  // 100001.
  EXPECT_EQ(refusal(kMethod, R"({"vantle":"ferrox","transport":"/b.sock",
                               "methods":["crypto.sign","crypto.verify"]})"),
            "Translation registry would be over its bound of 100000 (99999 translations, 2 new); "
            "2 new translation(s) refused");
  // Uses the last free place for "crypto.sign". In the next request that name is known, so of its
  // two methods only "crypto.verify" counts as new.
  answer(kCapability, R"({"capability":"crypto","vantle":"ferrox","socket":"/b.sock",
                         "semantic_mappings":{"sign":"sign"}})");
  EXPECT_EQ(refusal(kMethod, R"({"vantle":"ferrox","transport":"/b.sock",
                               "methods":["crypto.sign","crypto.verify"]})"),
            "Translation registry is full (100000 translations, at most 100000); 1 new "
            "translation(s) refused");
  // The request is refused as a whole, not cut down to the part that fits.
  EXPECT_FALSE(translation("crypto.verify"));

  // A full gate registry refuses new names but still updates known ones.
  for (std::size_t i = 0; i < kMaxRemoteGates; ++i) {
    handlers_.routing.gates->write([&](capability_call::GateRegistry& g) {
      g.insert("g" + std::to_string(i), unix_endpoint("/g.sock"));
    });
  }
  EXPECT_EQ(refusal(kGate, R"({"gate":"one-more","endpoint":"/g.sock"})"),
            "Gate registry is full (at most 1024 gates); gate 'one-more' refused");
  EXPECT_EQ(answer(kGate, R"({"gate":"g0","endpoint":"/h.sock"})"),
            R"({"endpoint":"/h.sock","gate":"g0","status":"updated","total_gates":1024})");
}

// Every text that a registry entry keeps has its bound, so that a full registry stays within a
// known size: a longer one refuses the request before anything is written, and the registries go
// on taking requests within the bounds.
TEST_F(Registration, RefusesTextsLongerThanARegistryEntryKeeps) {
  const std::string name = test_support::name_at_bound();
  // One byte past the limit, so that a check that is off by one in either direction fails: this
  // text must be refused, and the one it is built from must be accepted.
  const std::string longer = name + "n";
  const std::string path = test_support::path_at_bound();
  const std::string too_long_path = path + "p";
  const auto& too_long = test_support::one_byte_too_long;
  const std::string name_refused = too_long("capability", types::kMaxRegisteredNameBytes);
  // Holds std::string where RefusalCase holds pointers, because these requests are built at run
  // time and need an owner.
  struct Case {
    const char* name;
    const RegistrationHandler* handler;
    std::string params;
    std::string message;
  };
  // In the format strings a doubled brace stands for a literal one and "{}" takes the text. Where
  // a name is joined with a prefix, the limit applies to the joined name: "a." or "c." adds two
  // bytes and substr(1) removes one, which leaves it one byte too long. The first case puts a
  // valid "a" before the long name, so the counts below also show that lengths are checked before
  // anything is registered.
  const Case cases[] = {
      {"route capability", &kRoute,
       fmt::format(R"({{"vantle":"v","transport":"/s.sock","capabilities":["a","{}"]}})", longer),
       name_refused},
      {"route vantle", &kRoute,
       fmt::format(R"({{"vantle":"{}","transport":"/s.sock","capabilities":["a"]}})", longer),
       too_long("vantle", types::kMaxRegisteredNameBytes)},
      {"route transport", &kRoute,
       fmt::format(R"({{"vantle":"v","transport":"{}","capabilities":["a"]}})", too_long_path),
       too_long("transport", types::kMaxRegisteredEndpointBytes)},
      {"route source", &kRoute,
       fmt::format(R"({{"vantle":"v","transport":"/s.sock","capabilities":["a"],"source":"{}"}})",
                   longer),
       too_long("source", types::kMaxRegisteredNameBytes)},
      {"route gate", &kRoute,
       fmt::format(R"({{"vantle":"v","transport":"/s.sock","capabilities":["a"],"gate":"{}"}})",
                   longer),
       too_long("gate", types::kMaxRegisteredNameBytes)},
      {"method name", &kMethod,
       fmt::format(R"({{"vantle":"v","transport":"/s.sock","methods":["a.b","a.{}"]}})",
                   name.substr(1)),
       too_long("method", types::kMaxRegisteredNameBytes)},
      {"capability name", &kCapability,
       fmt::format(R"({{"capability":"{}","vantle":"v","socket":"/s.sock"}})", longer),
       name_refused},
      {"capability socket", &kCapability,
       fmt::format(R"({{"capability":"c","vantle":"v","socket":"{}"}})", too_long_path),
       too_long("socket", types::kMaxRegisteredEndpointBytes)},
      {"capability mapping name", &kCapability,
       fmt::format(R"({{"capability":"c","vantle":"v","socket":"/s.sock",)"
                   R"("semantic_mappings":{{"{}":"m"}}}})",
                   name.substr(1)),
       too_long("semantic name", types::kMaxRegisteredNameBytes)},
      {"capability mapping method", &kCapability,
       fmt::format(R"({{"capability":"c","vantle":"v","socket":"/s.sock",)"
                   R"("semantic_mappings":{{"m":"{}"}}}})",
                   longer),
       too_long("method", types::kMaxRegisteredNameBytes)},
      {"gate name", &kGate, fmt::format(R"({{"gate":"{}","endpoint":"/g.sock"}})", longer),
       too_long("gate", types::kMaxRegisteredNameBytes)},
      {"gate endpoint", &kGate, fmt::format(R"({{"gate":"g","endpoint":"{}"}})", too_long_path),
       too_long("endpoint", types::kMaxRegisteredEndpointBytes)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(*c.handler, c.params), c.message) << c.name;
  }
  EXPECT_EQ(registrations(), 0u);
  EXPECT_EQ(translation_count(), 0u);
  EXPECT_EQ(gate_count(), 0u);

  // Texts at their bounds are taken.
  answer(kRoute,
         fmt::format(R"({{"vantle":"{}","transport":"{}","capabilities":["{}"],"gate":"{}",)"
                     R"("source":"{}"}})",
                     name, path, name, name, name));
  // The prefix "c." takes two bytes, so two are cut from the name and the stored semantic name is
  // exactly at the limit.
  answer(kCapability, fmt::format(R"({{"capability":"c","vantle":"v","socket":"{}",)"
                                  R"("semantic_mappings":{{"{}":"{}"}}}})",
                                  path, name.substr(2), name));
  // Cutting one byte makes this a different gate from the one the route stored, so it adds a
  // second gate instead of updating the first.
  answer(kGate, fmt::format(R"({{"gate":"{}","endpoint":"{}"}})", name.substr(1), path));
  // One entry from the route and one for "c". The route's source and gate are each at the limit,
  // so their joined source label is longer than either and is still accepted: the limit applies to
  // the parts.
  EXPECT_EQ(registrations(), 2u);
  EXPECT_EQ(translation_count(), 1u);
  EXPECT_EQ(gate_count(), 2u);
}

}  // namespace
}  // namespace halvex::capability_handlers
