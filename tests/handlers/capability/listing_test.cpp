/*
 * Checks the answers that list capabilities and their providers, and the small tables of latency,
 * GPU need and locality behind them. The fixture writes registrations straight into the router's
 * capability map and translations into the shared registry, then runs a handler to its end on its
 * own io_context and compares the JSON. Capabilities and providers come from the map, operations
 * from the translations, so a test may fill one without the other. Params are given as JSON text,
 * and "null" stands for a call without any.
 */
#include "handlers/capability/listing.hpp"

#include "base/json/read.hpp"
#include "handlers/capability/capability_test_support.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/io_run.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::capability_handlers {
namespace {

using test_support::run;

using handler_testing::parse;

// A registry entry made on a whole second, so that its row is known to the byte.
types::RegisteredCapability registration(const char* capability, const char* vantle,
                                         const char* path, int second) {
  using namespace std::chrono;
  // The given second lands in the time: 7 gives 2026-03-04T05:06:07+00:00 in a row. The last
  // member, "test", comes out as the row's source.
  return types::RegisteredCapability{
      capability, vantle, types::TransportEndpoint::parse(std::string("unix://") + path).value(),
      sys_days{2026y / March / 4} + 5h + 6min + seconds(second), "test"};
}

// Holds a router and a translation registry that both start empty for each test, with helpers to
// fill them and to read one capability's detail back.
class CapabilityListing : public ::testing::Test {
 protected:
  CapabilityListing() {
    // The members are set by position: family id, router, translations. The weight store is the
    // in-memory one, so learned weights from elsewhere play no part.
    handlers_.routing = {
        "fam",
        neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron()),
        std::make_shared<capability_translation::SharedTranslationRegistry>()};
  }

  // Straight into the map: registration itself belongs to the router and is tested there.
  void registered(std::vector<types::RegisteredCapability> entries) {
    // Entries of the same capability gather in one vector in the order given, which is the order
    // the provider rows are expected in. The key is taken from the entry before push_back moves
    // it.
    handlers_.routing.router->update_capabilities([&](neural_router::CapabilityMap& map) {
      for (auto& entry : entries) map[entry.capability.str()].push_back(std::move(entry));
    });
  }
  void translate(std::string_view semantic, std::string_view method) {
    // Provider and socket are the same for every operation; the tests vary just the semantic name
    // and the method.
    handlers_.routing.translations->write(
        [&](capability_translation::TranslationRegistry& registry) {
          registry.register_translation(semantic, "ferrox", method, "/run/f.sock", std::nullopt,
                                        false);
        });
  }

  // value() is taken at once because listing is expected to succeed whatever the params; refusals
  // are tested through handle_capability_providers instead.
  boost::json::value list(std::string_view params = "null") {
    return run(io_, handle_capability_list(handlers_, parse(params))).value();
  }
  // The detail of `capability`, its operations and cost rows sorted by name (the translation
  // registry has no defined order).
  boost::json::object detail(const boost::json::value& answer, std::string_view capability) {
    for (const auto& item : answer.at("details").as_array()) {
      if (item.at("capability").as_string() != capability) continue;
      // A copy is taken so that sorting leaves the answer itself as the handler gave it.
      auto found = item.as_object();
      auto& operations = found["operations"].as_array();
      // JSON arrays compare position by position, so without this sort the comparison would depend
      // on how the registry happens to walk its entries.
      std::sort(operations.begin(), operations.end(),
                [](const auto& a, const auto& b) { return a.as_string() < b.as_string(); });
      // Cost rows are objects, so they are ordered by their "operation" member, which brings them
      // into the same order as the operations.
      auto& costs = found["cost_estimates"].as_array();
      std::sort(costs.begin(), costs.end(), [](const auto& a, const auto& b) {
        return a.at("operation").as_string() < b.at("operation").as_string();
      });
      return found;
    }
    // The failure is recorded without stopping the test; the empty object returned then makes the
    // caller's own comparison or lookup fail too.
    ADD_FAILURE() << "no detail for " << capability;
    return {};
  }

  boost::asio::io_context io_;
  CapabilityHandlers handlers_;
};

TEST_F(CapabilityListing, EmptyRegistryGivesEmptyLists) {
  // The params hold an unrelated member to show that they do not affect the answer. The "vantle"
  // member names the answering side even when nothing is registered.
  EXPECT_EQ(list(R"({"any": "thing"})"),
            parse(R"({"capabilities": [], "count": 0, "details": [], "domains": [],
                      "vantle": "halvex"})"));
}

TEST_F(CapabilityListing, DetailsProvidersOperationsCostsAndOrdering) {
  // Crypto has two providers and relay has one, and the seconds differ so that each row can be
  // told from the others.
  registered({registration("crypto", "ferrox", "/run/f.sock", 7),
              registration("crypto", "vimble", "/run/v.sock", 8),
              registration("relay", "lyrion", "/run/l.sock", 9)});
  // Subscripting the map creates the key with an empty provider vector. Such a capability is still
  // listed, which is why the count below is 3: crypto, relay and emptied.
  handlers_.routing.router->update_capabilities(
      [](neural_router::CapabilityMap& map) { map["emptied"]; });
  // An operation belongs to a capability when its name equals it or continues it after a dot. So
  // "crypto" and the three "crypto." names count, four in all, while "cryptography.hash" shares
  // the first letters and stays out.
  translate("crypto.generate_key", "gen");
  translate("crypto.sign", "ed25519_sign");
  translate("crypto.encrypt", "chacha");
  translate("crypto", "info");
  translate("cryptography.hash", "blake3");

  const auto answer = list();
  EXPECT_EQ(answer.at("count"), 3);
  // The same list is answered under two names, so the two must stay equal.
  EXPECT_EQ(answer.at("capabilities"), answer.at("domains"));
  const auto& names = answer.at("capabilities").as_array();
  const auto& details = answer.at("details").as_array();
  ASSERT_EQ(details.size(), names.size());
  // The order of the names is left open; what must hold is that the detail at an index describes
  // the name at that index.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(details[i].at("capability"), names[i]) << "details follow the names";
  }

  // The object is wrapped as a value so that both sides have one type. The dependency edges are
  // not sorted by the helper, so their order is part of the check: sign before encrypt.
  EXPECT_EQ(boost::json::value(detail(answer, "crypto")), parse(R"({
      "capability": "crypto",
      "cost_estimates": [
        {"estimated_latency_ms": 10, "operation": "crypto", "requires_gpu": false},
        {"estimated_latency_ms": 10, "operation": "crypto.encrypt", "requires_gpu": false},
        {"estimated_latency_ms": 10, "operation": "crypto.generate_key", "requires_gpu": false},
        {"estimated_latency_ms": 10, "operation": "crypto.sign", "requires_gpu": false}],
      "locality": "local",
      "operation_count": 4,
      "operation_dependencies": [{"from": "generate_key", "to": "sign"},
                                 {"from": "generate_key", "to": "encrypt"}],
      "operations": ["crypto", "crypto.encrypt", "crypto.generate_key", "crypto.sign"],
      "provider_count": 2,
      "providers": [
        {"endpoint": "unix:///run/f.sock", "registered_at": "2026-03-04T05:06:07+00:00",
         "source": "test", "vantle": "ferrox"},
        {"endpoint": "unix:///run/v.sock", "registered_at": "2026-03-04T05:06:08+00:00",
         "source": "test", "vantle": "vimble"}]})"));
  // No translation names relay, so its operations, costs and dependencies are empty lists, yet its
  // provider and locality are still given.
  EXPECT_EQ(boost::json::value(detail(answer, "relay")), parse(R"({
      "capability": "relay", "cost_estimates": [], "locality": "mesh", "operation_count": 0,
      "operation_dependencies": [], "operations": [], "provider_count": 1,
      "providers": [{"endpoint": "unix:///run/l.sock",
                     "registered_at": "2026-03-04T05:06:09+00:00", "source": "test",
                     "vantle": "lyrion"}]})"));
  // A capability without providers keeps its detail, with an empty list and a count of zero.
  const auto emptied = detail(answer, "emptied");
  EXPECT_EQ(emptied.at("providers"), parse("[]"));
  EXPECT_EQ(emptied.at("provider_count"), 0);
}

// Latency depends on the capability and sometimes on the operation, while GPU need and locality
// are asked with the capability alone.
TEST(CapabilityListingTables, LatencyGpuAndLocalityFollowTheCapabilityName) {
  struct Case {
    const char* capability;
    const char* operation;
    std::uint64_t latency_ms;
    bool gpu;
    const char* locality;
  };
  // For compute and shader the operation matters: compute.status and compute.cancel_job cost 5,
  // compute.run 500. For ai it does not: ai.status stays at 1000. Names match whole and by case,
  // so relay2, Crypto and Discovery all take the fallback of 50, no GPU and local. The name mesh
  // is itself such an unlisted one.
  const std::vector<Case> cases = {
      {"crypto", "crypto.sign", 10, false, "local"},
      {"security", "security.x", 10, false, "local"},
      {"health", "health.check", 5, false, "local"},
      {"storage", "storage.put", 50, false, "local"},
      {"dag", "dag.session.create", 50, false, "local"},
      {"network", "network.x", 100, false, "local"},
      {"stun", "stun.bind", 100, false, "mesh"},
      {"relay", "relay.send", 100, false, "mesh"},
      {"punch", "punch.hole", 100, false, "mesh"},
      {"peer", "peer.x", 50, false, "mesh"},
      {"discovery", "discovery.x", 50, false, "mesh"},
      {"ai", "ai.status", 1000, true, "local"},
      {"ml", "ml.train", 1000, true, "local"},
      {"compute", "compute.status", 5, true, "local"},
      {"compute", "compute.cancel_job", 5, true, "local"},
      {"compute", "compute.run", 500, true, "local"},
      {"shader", "shader.job_status", 5, true, "local"},
      {"shader", "shader.compile", 500, true, "local"},
      {"Discovery", "Discovery.x", 50, false, "local"},
      {"mesh", "mesh.x", 50, false, "local"},
      {"relay2", "relay2.x", 50, false, "local"},
      {"Crypto", "Crypto.sign", 50, false, "local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimated_latency_ms(c.capability, c.operation), c.latency_ms) << c.operation;
    EXPECT_EQ(requires_gpu(c.capability), c.gpu) << c.capability;
    EXPECT_EQ(capability_locality(c.capability), c.locality) << c.capability;
  }
}

TEST_F(CapabilityListing, ProvidersOfOneCapability) {
  registered({registration("crypto", "ferrox", "/run/f.sock", 7),
              registration("crypto", "vimble", "/run/v.sock", 8)});
  // Returns the whole result and not its value, since the refusals below need the error.
  const auto ask = [&](std::string_view params) {
    return run(io_, handle_capability_providers(handlers_, parse(params)));
  };

  EXPECT_EQ(ask(R"({"capability": "crypto"})").value(), parse(R"({
      "capability": "crypto", "count": 2,
      "providers": [
        {"endpoint": "unix:///run/f.sock", "registered_at": "2026-03-04T05:06:07+00:00",
         "source": "test", "vantle": "ferrox"},
        {"endpoint": "unix:///run/v.sock", "registered_at": "2026-03-04T05:06:08+00:00",
         "source": "test", "vantle": "vimble"}]})"));
  // A capability nobody provides is an answer with count 0, not an error.
  EXPECT_EQ(ask(R"({"capability": "storage"})").value(),
            parse(R"({"capability": "storage", "count": 0, "providers": []})"));

  struct Case {
    const char* params;
    const char* message;
  };
  // Null is told apart from other wrong shapes: it gives "Missing parameters", while an array, a
  // number as capability or another member name gives the missing field. "domain" is not taken in
  // place of "capability" here.
  const std::vector<Case> refusals = {
      {"null", "Missing parameters"},
      {"[]", "Missing 'capability' field"},
      {R"({"capability": 5})", "Missing 'capability' field"},
      {R"({"domain": "crypto"})", "Missing 'capability' field"},
  };
  for (const auto& c : refusals) {
    const auto answer = ask(c.params);
    ASSERT_FALSE(answer) << c.params;
    EXPECT_EQ(answer.error().message(), c.message) << c.params;
  }
}

TEST(CapabilityListingRows, RegistrationTimesShowAFractionOnlyWhenThereIsOne) {
  auto entry = registration("crypto", "ferrox", "/run/f.sock", 7);
  // Adding 120 ms to second 7 must show as 07.120, with three digits, while the whole seconds in
  // the other tests show no fraction at all.
  entry.registered_at += std::chrono::milliseconds(120);
  const std::vector<types::RegisteredCapability> entries = {entry};
  EXPECT_EQ(registration_rows(entries).at(0).at("registered_at"), "2026-03-04T05:06:07.120+00:00");
}

}  // namespace
}  // namespace halvex::capability_handlers
