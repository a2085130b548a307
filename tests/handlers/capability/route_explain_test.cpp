/*
 * Checks what the routing diagnostics report: how one method would be routed and why, and the full
 * table of learned weights. Each test puts providers, translations and weights directly into the
 * shared routing state, runs a handler to completion and compares its JSON. Explaining must only
 * read: a provider without a learned weight is scored with a default, and asking about it must not
 * create a row. The tests also fix the rules of the choice: the higher score wins, a tie goes to
 * the earlier provider, and a recently opened circuit holds a provider back unless there is no
 * other.
 */
#include "handlers/capability/route_explain.hpp"

#include "base/json/read.hpp"
#include "handlers/capability/capability_test_support.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "support/io_run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::capability_handlers {
namespace {

using test_support::run;

using handler_testing::parse;

class RouteExplain : public ::testing::Test {
 protected:
  RouteExplain() {
    handlers_.routing = {
        "fam",
        neural_router::NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                                            learned_routing::RoutingPerceptron()),
        std::make_shared<capability_translation::SharedTranslationRegistry>()};
  }

  // Straight into the map, so that no weight is seeded: the store holds only what a test puts.
  void registered(const char* capability, std::vector<const char*> vantles) {
    handlers_.routing.router->update_capabilities([&](neural_router::CapabilityMap& map) {
      for (const char* vantle : vantles) {
        map[capability].push_back(types::RegisteredCapability{
            capability, vantle,
            types::TransportEndpoint::parse(std::string("unix:///run/") + vantle).value(),
            base::now_utc(), "test"});
      }
    });
  }
  // Creates the row with default values if it is not there yet, so naming a provider is enough to
  // give it a weight. The reference points into the store and is used only within the update
  // callback.
  learned_routing::ProviderWeight& weight_of(learned_routing::RoutingWeightStore& store,
                                             const char* capability, const char* provider) {
    return store.entry(capability, provider);
  }
  void weights(const std::function<void(learned_routing::RoutingWeightStore&)>& change) {
    handlers_.routing.router->update_routing_weights(change);
  }

  base::Result<boost::json::value> explain(std::string_view params) {
    return run(io_, handle_route_explain(handlers_, parse(params)));
  }
  // The null pointer becomes JSON null, which this handler accepts as its params. An error would
  // make value() throw and so fail the test.
  boost::json::value all_weights() {
    return run(io_, handle_routing_weights(handlers_, nullptr)).value();
  }

  boost::asio::io_context io_;
  CapabilityHandlers handlers_;
};

// A text "method" is split at its first dot and wins over the separate fields, so
// "dag.session.create" gives "dag" and "session.create". A method that is not text is passed over
// in favour of "capability" and "operation". A missing or non-text operation becomes empty, which
// leaves the trailing dot in "crypto.".
TEST_F(RouteExplain, NamesTheMethodFromEitherForm) {
  struct Case {
    const char* params;
    const char* capability;
    const char* operation;
    const char* method;
  };
  const std::vector<Case> cases = {
      {R"({"method": "crypto.sign"})", "crypto", "sign", "crypto.sign"},
      {R"({"method": "dag.session.create"})", "dag", "session.create", "dag.session.create"},
      {R"({"method": "crypto.sign", "capability": "storage", "operation": "put"})", "crypto",
       "sign", "crypto.sign"},
      {R"({"capability": "crypto"})", "crypto", "", "crypto."},
      {R"({"capability": "crypto", "operation": 3})", "crypto", "", "crypto."},
      {R"({"method": 7, "capability": "storage", "operation": "put"})", "storage", "put",
       "storage.put"},
  };
  for (const auto& c : cases) {
    const auto answer = explain(c.params);
    ASSERT_TRUE(answer) << c.params << ": " << answer.error().full();
    EXPECT_EQ(answer->at("capability"), c.capability) << c.params;
    EXPECT_EQ(answer->at("operation"), c.operation) << c.params;
    EXPECT_EQ(answer->at("method"), c.method) << c.params;
  }
}

// A text method without a dot is an error even when a usable capability stands beside it; there is
// no falling back to the other form. Null and an empty array are told apart: only null counts as
// having no parameters.
TEST_F(RouteExplain, RefusesParamsItCannotName) {
  struct Case {
    const char* params;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"null", "Missing parameters"},
      {"[]", "Missing 'capability' or 'method'"},
      {R"({"operation": "sign"})", "Missing 'capability' or 'method'"},
      {R"({"method": "crypto"})", "method must be 'domain.operation'"},
      {R"({"method": "crypto", "capability": "crypto"})", "method must be 'domain.operation'"},
  };
  for (const auto& c : cases) {
    const auto answer = explain(c.params);
    ASSERT_FALSE(answer) << c.params;
    EXPECT_EQ(answer.error().message(), c.message) << c.params;
  }
}

TEST_F(RouteExplain, ExplainsTranslationProvidersWeightsAndChoice) {
  registered("crypto", {"ferrox", "vimble"});
  handlers_.routing.translations->write([](capability_translation::TranslationRegistry& registry) {
    registry.register_translation("crypto.sign", "ferrox", "ed25519_sign", "/run/ferrox",
                                  std::nullopt, false);
  });
  double ferrox_score = 0;
  weights([&](learned_routing::RoutingWeightStore& store) {
    auto& ferrox = weight_of(store, "crypto", "ferrox");
    ferrox.success_count = 8;
    ferrox.failure_count = 2;
    ferrox.cost_hint = 2.5;
    // Taken from the weight itself, so that the expected answer does not repeat the scoring
    // formula.
    ferrox_score = ferrox.score();
    weight_of(store, "storage", "ferrox");  // another capability: not shown
  });

  const auto answer = explain(R"({"method": "crypto.sign"})");
  ASSERT_TRUE(answer) << answer.error().full();
  // Only ferrox has a learned row, so vimble is missing from "routing_weights" but can still be
  // selected. The score of 0 is a placeholder, replaced below by the computed value.
  auto expected = parse(R"({
      "capability": "crypto", "method": "crypto.sign",
      "note": "Layer 4 adaptive routing — weights evolve from dispatch outcomes",
      "operation": "sign",
      "providers": [{"endpoint": "unix:///run/ferrox", "source": "test", "vantle": "ferrox"},
                    {"endpoint": "unix:///run/vimble", "source": "test", "vantle": "vimble"}],
      "routing_weights": [{"affinity": 0.5, "circuit_open": false, "cost_hint": 2.5,
                           "ewma_error_rate": 0.0, "ewma_latency_ms": 50.0,
                           "failure_count": 2, "provider": "ferrox", "score": 0,
                           "success_count": 8}],
      "translation": {"actual_method": "ed25519_sign", "provider": "ferrox",
                      "semantic": "crypto.sign", "socket": "/run/ferrox"},
      "weighted_selection": "vimble"})");
  // vimble has no weight and scores 0.6, above what ferrox has learned.
  ASSERT_GT(ferrox_score, 0.0);
  // Guards the premise of the test: if ferrox scored 0.6 or more, choosing vimble would no longer
  // follow from the default score.
  ASSERT_LT(ferrox_score, 0.6);
  expected.at("routing_weights").at(0).as_object()["score"] = ferrox_score;
  // Object members compare equal in whatever order they come, but the order of the providers in
  // their array counts.
  EXPECT_EQ(*answer, expected) << boost::json::serialize(*answer);

  // With nothing known, single values are null while lists stay empty arrays, so a client can loop
  // over them without a check.
  const auto unknown = explain(R"({"capability": "nobody"})").value();
  EXPECT_EQ(unknown.at("translation"), nullptr);
  EXPECT_EQ(unknown.at("providers"), parse("[]"));
  EXPECT_EQ(unknown.at("routing_weights"), parse("[]"));
  EXPECT_EQ(unknown.at("weighted_selection"), nullptr);
  // The two rows are crypto and storage, both for ferrox. Neither vimble's default score nor the
  // question about "nobody" added one.
  EXPECT_EQ(handlers_.routing.router->with_routing_weights(
                [](const auto& store) { return store.size(); }),
            2u)
      << "explaining creates no weight";
}

// JSON has no way to write NaN or infinity, so such numbers must come out as null. An unset cost
// hint is null as well, which makes "plain" and "nan-hint" look alike in the answer.
TEST_F(RouteExplain, WeightsOfExactlyTheCapabilityWithOddNumbersNull) {
  weights([&](learned_routing::RoutingWeightStore& store) {
    weight_of(store, "crypto", "plain");
    weight_of(store, "crypto", "nan-hint").cost_hint = std::nan("");
    weight_of(store, "crypto", "inf-latency").ewma_latency_ms =
        std::numeric_limits<double>::infinity();
    // A longer or differently spelt capability is another capability.
    weight_of(store, "crypto.sign", "longer");
    weight_of(store, "Crypto", "capital");
  });
  const auto answer = explain(R"({"method": "crypto.sign"})").value();
  // Keyed by provider, because the test makes no assumption about the order of the rows.
  std::map<std::string, boost::json::object> rows;
  for (const auto& row : answer.at("routing_weights").as_array()) {
    rows[std::string(row.at("provider").as_string())] = row.as_object();
  }
  // Three of the five stored rows: "crypto.sign" and "Crypto" must not match "crypto", neither as
  // a longer name nor by ignoring case.
  ASSERT_EQ(rows.size(), 3u) << answer.at("routing_weights");
  EXPECT_EQ(rows.at("plain").at("cost_hint"), nullptr);
  EXPECT_EQ(rows.at("nan-hint").at("cost_hint"), nullptr);
  EXPECT_EQ(rows.at("inf-latency").at("ewma_latency_ms"), nullptr);
  // The score reads the infinite latency; whatever it comes to, the row holds a number or null.
  for (const auto& [provider, row] : rows) {
    const auto& score = row.at("score");
    EXPECT_TRUE(score.is_null() || (score.is_double() && std::isfinite(score.as_double())))
        << provider << " " << score;
  }
}

TEST_F(RouteExplain, WeightedSelectionFollowsTheStore) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<const char*> providers;
    std::function<void(learned_routing::RoutingWeightStore&)> weights;
    const char* selected;
  };
  // Gives the weight some history and a low affinity. That the result really falls between 0 and
  // 0.6 is asserted in the loop, not assumed here.
  const auto low_score = [](learned_routing::ProviderWeight& weight) {
    weight.success_count = 10;
    weight.affinity = 0.2;
  };
  // Backdates the opening instead of waiting. At 10 s the provider is still held back and at 31 s
  // it is considered again, so the hold ends somewhere between the two.
  const auto opened = [](learned_routing::ProviderWeight& weight, std::chrono::seconds ago) {
    weight.circuit_open = true;
    weight.circuit_opened_at = base::now_utc() - ago;
  };
  // In each case A is listed first, so A also wins every tie. An expected "B" therefore proves
  // that A was outscored or held back, while the last case shows that a held provider is still
  // chosen when it is the only one.
  const std::vector<Case> cases = {
      {"empty store", {"A", "B"}, [](auto&) {}, "A"},
      {"stored below the unknown score",
       {"A", "B"},
       [&](auto& store) { low_score(store.entry("cap", "A")); },
       "B"},
      {"equal scores keep the earlier",
       {"A", "B"},
       [](auto& store) {
         store.entry("cap", "A");
         store.entry("cap", "B");
       },
       "A"},
      {"circuit opened 10 s ago",
       {"A", "B"},
       [&](auto& store) {
         opened(store.entry("cap", "A"), 10s);
         store.entry("cap", "B");
       },
       "B"},
      {"circuit opened 31 s ago is scored again",
       {"A", "B"},
       [&](auto& store) {
         opened(store.entry("cap", "A"), 31s);
         store.entry("cap", "B");
       },
       "A"},
      {"only candidate held falls back to it",
       {"A"},
       [&](auto& store) { opened(store.entry("cap", "A"), 10s); },
       "A"},
  };
  for (const auto& c : cases) {
    // One fixture serves all the cases, so both the providers and the weights are emptied first;
    // otherwise a case would inherit rows from the one before.
    handlers_.routing.router->update_capabilities(
        [](neural_router::CapabilityMap& map) { map.clear(); });
    handlers_.routing.router->update_routing_weights(
        [](learned_routing::RoutingWeightStore& store) {
          store = learned_routing::RoutingWeightStore::in_memory();
        });
    registered("cap", c.providers);
    weights(c.weights);
    // Found by its name, so this text must stay equal to the one in the table, or the check on the
    // score is skipped.
    if (std::string_view(c.name) == "stored below the unknown score") {
      const double score = handlers_.routing.router->with_routing_weights(
          [](const auto& store) { return store.find("cap", "A")->score(); });
      ASSERT_GT(score, 0.0);
      ASSERT_LT(score, 0.6);
    }
    const auto answer = explain(R"({"method": "cap.op"})");
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->at("weighted_selection"), c.selected) << c.name;
  }
}

// "total_dispatches" adds successes and failures over all rows, here 3 + 1 = 4. Both rows belong
// to ferrox, so there are two capabilities but one provider.
TEST_F(RouteExplain, RoutingWeightsListTheStoreWithItsSummary) {
  EXPECT_EQ(all_weights(), parse(R"({"summary": {"circuit_open": 0, "entries": 0,
                                                 "total_dispatches": 0,
                                                 "unique_capabilities": 0,
                                                 "unique_providers": 0},
                                     "weights": []})"));

  weights([](learned_routing::RoutingWeightStore& store) {
    auto& signing = store.entry("crypto", "ferrox");
    signing.success_count = 3;
    signing.failure_count = 1;
    // Sets only the flag and no opening time, which is why "circuit_opened_at" is expected to be
    // null below even for this row.
    store.entry("storage", "ferrox").circuit_open = true;
  });
  const auto answer = all_weights();
  EXPECT_EQ(answer.at("summary"), parse(R"({"circuit_open": 1, "entries": 2,
                                            "total_dispatches": 4, "unique_capabilities": 2,
                                            "unique_providers": 1})"));
  const auto& rows = answer.at("weights").as_array();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at("cost_hint"), nullptr);
    EXPECT_EQ(row.at("circuit_opened_at"), nullptr);
    EXPECT_EQ(row.at("provider"), "ferrox");
    // Fixes the size of a row, so adding or removing a member means changing this number too.
    EXPECT_EQ(row.as_object().size(), 12u);
  }
  // The explain handler must also write an unset cost hint as null rather than leave the member
  // out.
  const auto explained = explain(R"({"method": "crypto.sign"})").value();
  EXPECT_EQ(explained.at("routing_weights").at(0).at("cost_hint"), nullptr);
}

}  // namespace
}  // namespace halvex::capability_handlers
