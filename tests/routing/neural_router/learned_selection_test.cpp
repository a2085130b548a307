// The registry lookup with learned scoring: which provider the weights choose, what a selection
// counts, logs and keeps pending, and what the registry answers discovery.

#include "routing/neural_router/learned_selection.hpp"
#include "base/log_targets.hpp"
#include "routing/neural_router/provider_liveness.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/router_test_support.hpp"
#include "routing/neural_router/routing_metrics.hpp"

#include "routing/learned_routing/perceptron.hpp"
#include "support/bound_socket.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_router {
namespace {

using router_testing::completed;
using router_testing::make_learning_router;

namespace asio = boost::asio;
using learned_routing::ProviderWeight;
using spdlog::level::debug;
using spdlog::level::info;
using types::RegisteredCapability;

// Drives learned selection and registry discovery on in-memory routers and checks both the
// provider picked and what is left behind: counters, log lines, pending decisions, training rows.
// Small helpers write weights or registrations into a router, then run one lookup to its end, so
// whatever a lookup depends on has to be set before it. A selection stores a pending decision,
// which a later call outcome turns into a training row. Discovery sorts providers by whether their
// socket is there and lets the same weights choose the primary. Captures listen on the log target
// named here; with a wrong name, the checks for silence would pass without proving anything.
constexpr const char* kSelectionLog = "halvex_atomic_deploy::neural_router::discovery_registry";

// The socket path is derived from the name, so "a" gets "/s/a.sock". These records go straight to
// the selection and are not registered anywhere.
RegisteredCapability candidate(std::string capability, std::string vantle) {
  RegisteredCapability record;
  record.capability = base::SharedText(std::move(capability));
  // The path has to be built before the next statement moves from `vantle`.
  record.endpoint = types::UnixSocket{"/s/" + vantle + ".sock"};
  record.vantle_name = base::SharedText(std::move(vantle));
  record.source = base::SharedText("test");
  return record;
}

// Keeps the order of `vantles`, which gives the index returned by a selection its meaning: for
// {"a", "b"}, 1 stands for b.
std::vector<RegisteredCapability> candidates(const std::string& capability,
                                             const std::vector<std::string>& vantles) {
  std::vector<RegisteredCapability> list;
  for (const auto& vantle : vantles) list.push_back(candidate(capability, vantle));
  return list;
}

// A weight of a well-known provider (no exploration bonus) that scores exactly `score` in (0, 1].
void set_score(NeuralRouter& router, const std::string& capability, const std::string& vantle,
               double score, std::function<void(ProviderWeight&)> adjust = {}) {
  router.update_routing_weights([&](learned_routing::RoutingWeightStore& store) {
    // Calling this gives the pair a weight of its own, which matters because a pair without one is
    // scored by a default instead.
    auto& weight = store.entry(capability, vantle);
    weight.ewma_latency_ms = 0.0;
    weight.success_count = 5;
    weight.topology_affinity = 1.0;
    weight.affinity = score;
    // Runs last so that it can override the values above, for instance to open the circuit or to
    // bring the score down to zero.
    if (adjust) adjust(weight);
  });
}

// The opening time is worked out when the returned function is applied, not when it is created, so
// `ago` counts back from the moment the weight is written.
std::function<void(ProviderWeight&)> circuit_opened(std::chrono::seconds ago) {
  return [ago](ProviderWeight& weight) {
    weight.circuit_open = true;
    weight.circuit_opened_at = base::now_utc() - ago;
  };
}

// Each call has an io_context of its own and runs the coroutine until it has a result. Counts and
// pending decisions still add up over several calls because the router holds them.
std::size_t select(NeuralRouter& router, std::string capability,
                   const std::vector<RegisteredCapability>& list) {
  asio::io_context io;
  return test_support::run(io, select_learned(router, std::move(capability), list));
}

// An empty result means that the registry has no answer, either because nobody offers the
// capability or because every provider's circuit is open.
std::optional<DiscoveryResult> discover(NeuralRouter& router, std::string capability) {
  asio::io_context io;
  return test_support::run(io, discover_from_registry(router, std::move(capability)));
}

// The registration is complete on return, so the order of the calls is the order of the providers,
// on which first-match and listing checks rely.
void add(NeuralRouter& router, std::string capability, std::string vantle,
         types::TransportEndpoint endpoint) {
  asio::io_context io;
  test_support::run(io,
                    completed(router.register_capability(std::move(capability), std::move(vantle),
                                                         std::move(endpoint), "test")));
}

// Each case sets weights and states the index to be chosen. Index 0 is the first match, which the
// selection falls back on when no candidate has a usable score.
TEST(LearnedSelection, WeightedChoiceByCase) {
  using Setup = std::function<void(NeuralRouter&)>;
  struct Case {
    const char* name;
    std::vector<std::string> vantles;
    Setup setup;
    std::size_t expected;
  };
  // The setup lambdas hold this string by reference, so it has to outlive `cases` and the loop
  // that calls them.
  const std::string cap = "sel.case";
  const std::vector<Case> cases = {
      {"no weights at all", {"a", "b"}, [](NeuralRouter&) {}, 0},
      {"an unweighted second beats 0.5",
       {"a", "b"},
       [&](NeuralRouter& r) { set_score(r, cap, "a", 0.5); },
       1},
      {"equal scores keep the earlier",
       {"a", "b"},
       [&](NeuralRouter& r) {
         // A later candidate has to score strictly more to take over, so 0.5 against 0.5 leaves
         // index 0 in place.
         set_score(r, cap, "a", 0.5);
         set_score(r, cap, "b", 0.5);
       },
       0},
      {"circuit opened 10 s ago",
       {"a", "b"},
       [&](NeuralRouter& r) {
         // Without the open circuit, a would win with 1.0 against 0.5. Ten seconds after opening
         // it is still left out, so b is chosen.
         set_score(r, cap, "a", 1.0, circuit_opened(std::chrono::seconds(10)));
         set_score(r, cap, "b", 0.5);
       },
       1},
      {"circuit opened 30 s ago scores again",
       {"a", "b"},
       [&](NeuralRouter& r) {
         // The same scores as in the case before, but after 30 s a takes part again and its 1.0
         // wins. Together the two cases place the limit above 10 s and no higher than 30 s.
         set_score(r, cap, "a", 1.0, circuit_opened(std::chrono::seconds(30)));
         set_score(r, cap, "b", 0.5);
       },
       0},
      {"every score zero",
       {"a", "b"},
       [&](NeuralRouter& r) {
         for (const char* v : {"a", "b"}) {
           // The full error rate cancels the score of 1.0 just set. With nobody above zero there
           // is no winner, and the first match stands.
           set_score(r, cap, v, 1.0, [](ProviderWeight& w) { w.ewma_error_rate = 1.0; });
         }
       },
       0},
      {"every circuit open",
       {"a", "b"},
       [&](NeuralRouter& r) {
         // Scores do not count while circuits are open: b's 0.9 does not beat a's 0.4, and the
         // choice falls back to index 0.
         set_score(r, cap, "a", 0.4, circuit_opened(std::chrono::seconds(1)));
         set_score(r, cap, "b", 0.9, circuit_opened(std::chrono::seconds(1)));
       },
       0},
      {"a name listed twice",
       {"a", "b", "b"},
       [&](NeuralRouter& r) {
         // Weights are kept by name, so both entries for b score 0.9. The tie goes to the earlier
         // one, index 1 and not 2.
         set_score(r, cap, "a", 0.5);
         set_score(r, cap, "b", 0.9);
       },
       1},
  };
  for (const auto& c : cases) {
    // A new router for each case keeps weights and counts apart; with a shared one, the override
    // count below would add up over the cases.
    const auto router = make_learning_router();
    c.setup(*router);
    EXPECT_EQ(select(*router, cap, candidates(cap, c.vantles)), c.expected) << c.name;
    // An override is a choice other than the first match, so the expected count follows from the
    // index: none for 0, one for anything else.
    EXPECT_EQ(router->learned_override_count(), c.expected == 0 ? 0u : 1u) << c.name;
  }
}

// With fewer than two candidates the selection returns 0 before it counts, logs, predicts or
// stores anything. An empty list gives 0 as well, so a caller must check for emptiness before
// using the result as an index.
TEST(LearnedSelection, SingleCandidateIsNoChoice) {
  const auto router = make_learning_router();
  test_logs::LogCapture log(kSelectionLog);
  EXPECT_EQ(select(*router, "one.cap", candidates("one.cap", {"only"})), 0u);
  EXPECT_EQ(select(*router, "none.cap", {}), 0u);
  EXPECT_EQ(router->learned_selection_count(), 0u);
  EXPECT_EQ(router->learned_override_count(), 0u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(router->with_pending_decisions([](const auto& p) { return p.empty(); }));
  EXPECT_EQ(router->perceptron()->predictions(), 0u);
}

// With no weights the first match stands. That still counts as a selection, runs one prediction
// and stores a decision, but it is logged at debug level and is not an override.
TEST(LearnedSelection, FirstMatchLogsDebugAndKeepsDefaultScore) {
  const auto router = make_learning_router();
  test_logs::LogCapture log(kSelectionLog);
  const auto list = candidates("store.get", {"corlath", "vimble"});
  EXPECT_EQ(select(*router, "store.get", list), 0u);

  EXPECT_EQ(router->learned_selection_count(), 1u);
  EXPECT_EQ(router->learned_override_count(), 0u);
  EXPECT_TRUE(
      log.has(debug, "L4 shadow [1/1000]: store.get selected=corlath (matches first_match)"));
  EXPECT_EQ(router->perceptron()->predictions(), 1u);
  router->with_pending_decisions([](const PendingDecisions& pending) {
    // A failed ASSERT leaves just this lambda, not the whole test. The one on the pointer below
    // keeps a missing decision from being dereferenced.
    ASSERT_EQ(pending.size(), 1u);
    const auto* decision = pending.find("store.get", "corlath");
    ASSERT_NE(decision, nullptr);
    EXPECT_EQ(decision->capability, "store.get");
    EXPECT_EQ(decision->candidates, (std::vector<std::string>{"corlath", "vimble"}));
    EXPECT_EQ(decision->features.size(), 2u);
    EXPECT_EQ(decision->chosen_idx, 0u);
    // An exact comparison is fine here: 0.5 is the default taken over unchanged, and binary
    // floating point represents it exactly.
    EXPECT_EQ(decision->l4_score, 0.5);
  });
}

TEST(LearnedSelection, OverrideLogsInfoWithTheWinnersScore) {
  const auto router = make_learning_router();
  test_logs::LogCapture log(kSelectionLog);
  router->update_utilization([](learned_routing::MethodCallMap& map) {
    // Fifty different names make fifty tracked methods. They are recorded before the selections
    // because a decision keeps the features as they were when it was made.
    for (int i = 0; i < 50; ++i) learned_routing::record_method_call(map, "m" + std::to_string(i));
  });

  // The winner without a weight shows score 0 and keeps the default decision score.
  set_score(*router, "unweighted", "a", 0.5);
  // The default score of an unweighted provider lies above 0.5, so b wins although a is the one
  // with a weight.
  EXPECT_EQ(select(*router, "unweighted", candidates("unweighted", {"a", "b"})), 1u);
  EXPECT_TRUE(log.has(info, "L4 shadow [1/1000]: unweighted weighted=b first_match=a score=0.000"));

  set_score(*router, "weighted", "a", 0.5);
  set_score(*router, "weighted", "b", 0.75);
  EXPECT_EQ(select(*router, "weighted", candidates("weighted", {"a", "b"})), 1u);
  // The number in brackets runs on across capabilities: this is the first selection for "weighted"
  // but the router's second.
  EXPECT_TRUE(log.has(info, "L4 shadow [2/1000]: weighted weighted=b first_match=a score=0.750"));
  EXPECT_EQ(router->learned_override_count(), 2u);

  router->with_pending_decisions([](const PendingDecisions& pending) {
    ASSERT_NE(pending.find("unweighted", "b"), nullptr);
    EXPECT_EQ(pending.find("unweighted", "b")->l4_score, 0.5);
    const auto* decision = pending.find("weighted", "b");
    ASSERT_NE(decision, nullptr);
    EXPECT_DOUBLE_EQ(decision->l4_score, 0.75);
    EXPECT_EQ(decision->chosen_idx, 1u);
    // The last feature of every candidate is the number of tracked methods over 100.
    for (const auto& features : decision->features) {
      // 50 tracked methods / 100 = 0.5, the same for each candidate because the value belongs to
      // the router and not to a provider.
      EXPECT_FLOAT_EQ(features[learned_routing::kCallerFeature], 0.5f);
    }
  });
}

TEST(LearnedSelection, MilestonesAndTheEndOfSelectionLogging) {
  const auto router = make_learning_router();
  test_logs::LogCapture log(kSelectionLog);
  // With a at 0.25 and b unweighted, b wins every round. Each selection is therefore an override,
  // and 100 out of 100 gives the 100.0% in the milestone line.
  set_score(*router, "busy", "a", 0.25);
  const auto list = candidates("busy", {"a", "b"});
  for (int i = 0; i < 1000; ++i) select(*router, "busy", list);
  // The count also rules out milestones at further numbers; the text of two of the three is
  // checked below.
  EXPECT_EQ(log.count(info, "L4 shadow milestone"), 3u);
  EXPECT_TRUE(
      log.has(info, "L4 shadow milestone [100/1000]: 100 disagreements (100.0% divergence)"));
  EXPECT_TRUE(
      log.has(info, "L4 shadow milestone [500/1000]: 500 disagreements (100.0% divergence)"));
  EXPECT_TRUE(log.has(info, "L4 shadow [1000/1000]: busy weighted=b first_match=a score=0.000"));

  // Clearing the capture separates selection 1001 from the lines before it. That selection logs
  // nothing, yet it still chooses by weight and is counted.
  log.clear();
  EXPECT_EQ(select(*router, "busy", list), 1u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(router->learned_selection_count(), 1001u);
  EXPECT_EQ(router->learned_override_count(), 1001u);
}

// Works on the container directly and passes the time in, so 30 seconds go by without waiting. The
// last argument of `insert` is the current time used for purging, while a decision's age counts
// from its own `started`.
TEST(LearnedSelection, PendingDecisionsExpireReplaceAndAreTaken) {
  const auto t0 = std::chrono::steady_clock::now();
  auto decision_at = [](std::chrono::steady_clock::time_point at, std::size_t chosen) {
    PendingDecision decision;
    decision.started = at;
    decision.chosen_idx = chosen;
    return decision;
  };
  PendingDecisions pending;
  pending.insert("c", "old", decision_at(t0, 0), t0);
  pending.insert("c", "b", decision_at(t0 + std::chrono::seconds(1), 0),
                 t0 + std::chrono::seconds(1));
  // 29.9 s is under 30 whole seconds: kept.
  pending.insert("d", "x", decision_at(t0, 0), t0 + std::chrono::milliseconds(29'900));
  EXPECT_NE(pending.find("c", "old"), nullptr);
  // At 30 s the oldest goes; a decision for a kept key replaces it.
  pending.insert("c", "b", decision_at(t0 + std::chrono::seconds(30), 1),
                 t0 + std::chrono::seconds(30));
  EXPECT_EQ(pending.find("c", "old"), nullptr);
  // This one was inserted 29.9 s in, but it started at t0 and so is 30 s old by now. The earlier
  // decision for c and b was 29 s old, young enough to stay, and was replaced because its key is
  // the same.
  EXPECT_EQ(pending.find("d", "x"), nullptr);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.find("c", "b")->chosen_idx, 1u);

  const auto taken = pending.take("c", "b");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->chosen_idx, 1u);
  // Taking removes the decision, so one decision can be matched with one outcome at most.
  EXPECT_FALSE(pending.take("c", "b").has_value());
  EXPECT_TRUE(pending.empty());
}

// A choice among many keeps the first candidates in their order with their features and, when
// the choice fell further on, the chosen one last: the decision, and the row it becomes, hold at
// most learned_routing::kMaxTrainingCandidates of them, whatever the number of providers.
TEST(LearnedSelection, ADecisionKeepsABoundedShareOfManyCandidates) {
  // The test relies on a value from 4 to 15: index 3 then falls inside the kept part and index 15
  // beyond it, so both ways of shortening the list are covered. Above 20, the copy below would
  // read past the end of the names.
  constexpr std::size_t kept = learned_routing::kMaxTrainingCandidates;
  const std::string cap = "many.cap";
  std::vector<std::string> vantles;
  for (int i = 0; i < 20; ++i) vantles.push_back("v" + std::to_string(100 + i));
  for (const std::size_t winner : {std::size_t{3}, std::size_t{15}}) {
    SCOPED_TRACE(winner);
    const auto router = make_learning_router();
    for (std::size_t i = 0; i < vantles.size(); ++i) {
      set_score(*router, cap, vantles[i], i == winner ? 0.9 : 0.5);
    }
    ASSERT_EQ(select(*router, cap, candidates(cap, vantles)), winner);
    std::vector<std::string> expected(vantles.begin(), vantles.begin() + kept);
    // A winner further on takes the last kept place, which pushes out the candidate at index kept
    // - 1; the ones before it stay as they are.
    if (winner >= kept) expected.back() = vantles[winner];
    router->with_pending_decisions([&](const PendingDecisions& pending) {
      const PendingDecision* decision = pending.find(cap, vantles[winner]);
      ASSERT_NE(decision, nullptr);
      EXPECT_EQ(decision->candidates, expected);
      ASSERT_EQ(decision->features.size(), kept);
      // `chosen_idx` points into the shortened list and can differ from the index that the
      // selection returned: for winner 15 it is kept - 1.
      EXPECT_EQ(decision->candidates[decision->chosen_idx], vantles[winner]);
    });
    // Each candidate keeps its own features: the chosen one's are those of its pair.
    const auto whole = router->with_routing_weights([&](const auto& store) {
      return learned_routing::build_routing_features(cap, vantles, store.weights(), 0.0f);
    });
    // Reporting the outcome for the chosen provider completes the pending decision and makes it a
    // training row.
    record_call_outcome(*router, cap, vantles[winner], true, 5);
    const auto rows = router->take_training_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].candidates, expected);
    EXPECT_EQ(rows[0].features.front(), whole.front());
    // The two indexes differ on purpose: the row is indexed by its shortened list, `whole` by the
    // full one. If the winner were moved to the last place without its features, this would fail.
    EXPECT_EQ(rows[0].features[rows[0].chosen_idx], whole[winner]);
  }
}

TEST(LearnedSelection, AStaleDecisionIsPurgedByAnySelection) {
  const auto router = make_learning_router();
  router->update_pending_decisions([](PendingDecisions& pending) {
    const auto now = std::chrono::steady_clock::now();
    const auto then = now - std::chrono::seconds(30);
    PendingDecision stale;
    stale.capability = "old.cap";
    stale.started = then;
    // Passing `then` as the current time makes the decision brand new at its own insertion. With
    // the real time it would already be 30 s old when inserted.
    pending.insert("old.cap", "a", std::move(stale), then);
  });
  // A different capability is selected, which shows that the purge goes by age and is not limited
  // to the key being stored.
  select(*router, "new.cap", candidates("new.cap", {"a", "b"}));
  router->with_pending_decisions([](const PendingDecisions& pending) {
    EXPECT_EQ(pending.find("old.cap", "a"), nullptr);
    EXPECT_NE(pending.find("new.cap", "a"), nullptr);
  });
}

TEST(LearnedSelection, RemoteShadowScoresTheSameChoice) {
  test_support::TempDir dir;
  const std::string socket = dir.file("ml.sock");
  // The scripted scores 0.1 and 0.9 put the remote choice at index 1. Without weights the local
  // choice is index 0, so the two are sure to differ.
  boost::json::object script{
      {"methods", {{"capability.call", {{"result", {{"scores", {0.1, 0.9}}}}}}}}};
  auto scorer = test_support::start_standin("vimble", socket, boost::json::value(script));
  test_logs::LogCapture shadow(std::string(base::log_targets::kNeuralRouterPerceptron));

  const auto router = make_learning_router();
  router->perceptron()->remote_infer = socket;
  // The remote answer is compared and logged but does not decide: the result stays 0. The log line
  // is there as soon as the call returns, so the comparison takes place within it.
  EXPECT_EQ(select(*router, "ml.route", candidates("ml.route", {"a", "b"})), 0u);
  EXPECT_TRUE(shadow.contains("L5 remote shadow [1]: ml.route local=0 remote=1 (diverge)"));

  // A scorer that is gone changes nothing of the selection.
  router->perceptron()->remote_infer = dir.file("absent.sock");
  EXPECT_EQ(select(*router, "ml.route", candidates("ml.route", {"a", "b"})), 0u);
  EXPECT_EQ(router->learned_selection_count(), 2u);
}

// The chosen provider sets the primary endpoint, while the list keeps the order of registration:
// ombrel wins with 0.9 and still comes second.
TEST(RegistryLookup, AnswersEveryProviderWithTheLearnedPrimary) {
  const auto router = make_learning_router();
  EXPECT_FALSE(discover(*router, "crypto.hash").has_value());

  test_logs::LogCapture log(kSelectionLog);
  test_support::TempDir dir;
  // Ferrox needs a socket bound at its path to be listed as healthy and in first place. The TCP
  // endpoint needs no listener, because presence is judged for Unix sockets.
  test_support::BoundSocket ferrox(dir.file("ferrox.sock"), true);
  const types::TransportEndpoint near = types::UnixSocket{dir.file("ferrox.sock")};
  const types::TransportEndpoint far = types::TcpSocket{base::SharedText("10.0.0.8"), 9000};
  add(*router, "crypto.hash", "ferrox", near);
  add(*router, "crypto.hash", "ombrel", far);
  set_score(*router, "crypto.hash", "ombrel", 0.9);

  const auto result = discover(*router, "crypto.hash");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->capability, "crypto.hash");
  EXPECT_EQ(result->primary_endpoint, far);
  EXPECT_FALSE(result->atomic_type.has_value());
  ASSERT_EQ(result->vantles.size(), 2u);
  EXPECT_EQ(result->vantles[0].name, "ferrox");
  EXPECT_EQ(result->vantles[0].endpoint, near);
  EXPECT_EQ(result->vantles[1].name, "ombrel");
  EXPECT_EQ(result->vantles[1].endpoint, far);
  for (const auto& vantle : result->vantles) {
    EXPECT_EQ(vantle.capabilities, (std::vector<std::string>{"crypto.hash"}));
    EXPECT_TRUE(vantle.healthy);
  }
  EXPECT_TRUE(log.has(info, "   ✅ Found in registry: crypto.hash → ombrel"));
}

// Among several providers, those whose Unix socket is gone are listed last and not healthy, and
// are chosen only when no provider's socket is there; among those there, the weights choose.
TEST(RegistryLookup, ProvidersWhoseSocketIsGoneComeLastAndAreChosenOnlyWhenNoneIsThere) {
  test_support::TempDir dir;
  // Makes a path but no file. Whether a provider counts as there depends on the sockets bound
  // below, so b and c are there while a and d are not.
  const auto at = [&](const std::string& vantle) -> types::TransportEndpoint {
    return types::UnixSocket{dir.file(vantle + ".sock")};
  };
  test_support::BoundSocket b(dir.file("b.sock"), true);
  test_support::BoundSocket c(dir.file("c.sock"), true);
  const types::TransportEndpoint tcp = types::TcpSocket{base::SharedText("127.0.0.1"), 9000};
  // Presence comes before score. In the second case a has 1.0 and b 0.5, yet b is chosen because a
  // has no socket. In the last case nobody has one, so the order stays a, d and the 0.9 of d
  // decides. Providers missing from `scores` stay unweighted; `listed` and `healthy` run in
  // parallel.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, types::TransportEndpoint>> providers;
    std::vector<std::pair<std::string, double>> scores;
    std::vector<std::string> listed;
    std::vector<bool> healthy;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"the first one's socket is gone",
       {{"a", at("a")}, {"b", at("b")}, {"c", at("c")}},
       {},
       {"b", "c", "a"},
       {true, true, false},
       "b"},
      {"the weights favour the one whose socket is gone",
       {{"a", at("a")}, {"b", at("b")}},
       {{"a", 1.0}, {"b", 0.5}},
       {"b", "a"},
       {true, false},
       "b"},
      {"the weights choose among those there",
       {{"a", at("a")}, {"b", at("b")}, {"c", at("c")}},
       {{"b", 0.3}, {"c", 0.9}},
       {"b", "c", "a"},
       {true, true, false},
       "c"},
      {"an endpoint of another transport counts as there",
       {{"a", at("a")}, {"t", tcp}},
       {},
       {"t", "a"},
       {true, false},
       "t"},
      {"every socket gone: the weights choose among all",
       {{"a", at("a")}, {"d", at("d")}},
       {{"d", 0.9}},
       {"a", "d"},
       {false, false},
       "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto router = make_learning_router();
    for (const auto& [vantle, endpoint] : c.providers) add(*router, "mesh.relay", vantle, endpoint);
    for (const auto& [vantle, score] : c.scores) set_score(*router, "mesh.relay", vantle, score);

    const auto result = discover(*router, "mesh.relay");
    ASSERT_TRUE(result.has_value());
    std::vector<std::string> listed;
    std::vector<bool> healthy;
    for (const auto& vantle : result->vantles) {
      listed.push_back(vantle.name.str());
      healthy.push_back(vantle.healthy);
    }
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(healthy, c.healthy);
    // The result carries the primary as an endpoint without a name, so the expected name is first
    // translated into the endpoint it was registered with. The ASSERT catches a case that names an
    // unknown provider.
    const auto chosen =
        std::find_if(c.providers.begin(), c.providers.end(),
                     [&](const auto& provider) { return provider.first == c.chosen; });
    ASSERT_NE(chosen, c.providers.end());
    EXPECT_EQ(result->primary_endpoint, chosen->second);
  }
}

// A socket file on which a connection was refused (its vantle killed outright) counts as gone for
// as long as it is that file: once a new socket is bound at its path, it counts as there again.
TEST(RegistryLookup, ASocketFileFoundRefusingCountsAsGoneUntilAnotherIsBoundAtItsPath) {
  test_support::TempDir dir;
  const types::TransportEndpoint a = types::UnixSocket{dir.file("a.sock")};
  // Held in an optional so that this socket can be closed in the middle of the test while the
  // other one stays open.
  std::optional<test_support::BoundSocket> refusing;
  refusing.emplace(dir.file("a.sock"), false);
  test_support::BoundSocket b(dir.file("b.sock"), true);
  const auto router = make_learning_router();
  add(*router, "mesh.relay", "a", a);
  add(*router, "mesh.relay", "b", types::UnixSocket{dir.file("b.sock")});
  const auto listed = [&] {
    const auto result = discover(*router, "mesh.relay");
    std::vector<std::pair<std::string, bool>> names;
    if (!result) return names;
    for (const auto& vantle : result->vantles)
      names.emplace_back(vantle.name.str(), vantle.healthy);
    return names;
  };
  using Listed = std::vector<std::pair<std::string, bool>>;
  // Discovery goes by the socket file and does not try to connect: a counts as there until a
  // refusal has been noted.
  EXPECT_EQ(listed(), (Listed{{"a", true}, {"b", true}}));

  // The call takes no router, so the note is kept outside `router` and applies to the endpoint
  // itself. The temporary directory gives the test paths of its own.
  note_refusing_socket(a);
  EXPECT_FALSE(socket_present(a));
  EXPECT_EQ(listed(), (Listed{{"b", true}, {"a", false}}));

  // The vantle starts again: its listener takes the path with a socket file of its own (the old
  // one is moved aside, so that its inode cannot be the new file's).
  std::filesystem::rename(dir.file("a.sock"), dir.file("old-a.sock"));
  // The old socket goes before the new one is bound, so nothing done while closing it can affect
  // the new file at the same path.
  refusing.reset();
  test_support::BoundSocket again(dir.file("a.sock"), true);
  EXPECT_TRUE(socket_present(a));
  EXPECT_EQ(listed(), (Listed{{"a", true}, {"b", true}}));
}

TEST(RegistryLookup, AllCircuitsOpenSendsDiscoveryOn) {
  // However the breakers came to be open: set on the weights, or tripped by failed calls.
  using Open = std::function<void(NeuralRouter&, const char* vantle)>;
  const std::vector<std::pair<const char*, Open>> ways = {
      {"set on the weights",
       [](NeuralRouter& router, const char* vantle) {
         // Two seconds is well inside the time for which an open circuit keeps a provider out;
         // after 30 s it would be scored again and discovery would answer.
         set_score(router, "storage.put", vantle, 0.9, circuit_opened(std::chrono::seconds(2)));
       }},
      {"tripped by failed calls",
       [](NeuralRouter& router, const char* vantle) {
         // Five failures for a provider are enough to open its circuit, with no weight set
         // beforehand.
         for (int i = 0; i < 5; ++i) record_call_outcome(router, "storage.put", vantle, false, 5);
       }},
  };
  for (const auto& [way, open] : ways) {
    SCOPED_TRACE(way);
    const auto router = make_learning_router();
    // Whether anything is bound at these two paths makes no difference, since with every socket
    // gone the weights choose among all providers.
    add(*router, "storage.put", "corlath", types::UnixSocket{"/s/c.sock"});
    add(*router, "storage.put", "vimble", types::UnixSocket{"/s/v.sock"});
    // Shows that the registry answers while the circuits are closed, and accounts for the one
    // selection counted further down.
    ASSERT_TRUE(discover(*router, "storage.put").has_value());
    for (const char* vantle : {"corlath", "vimble"}) open(*router, vantle);
    {
      // Starts after the first discovery, so the capture holds the lines of the second one alone.
      test_logs::LogCapture log(kSelectionLog);
      EXPECT_FALSE(discover(*router, "storage.put").has_value());
      EXPECT_TRUE(log.has(
          info,
          "⚡ All 2 provider(s) for storage.put have open circuits — skipping registry lookup"));
    }
    // With every circuit open, discovery gives up before the selection and the count does not
    // move.
    EXPECT_EQ(router->learned_selection_count(), 1u) << "only the lookup before the breakers";
    // One success closes its provider's breaker, and the registry answers again.
    record_call_outcome(*router, "storage.put", "vimble", true, 5);
    // Corlath's circuit is still open at this point; one usable provider is enough for an answer.
    EXPECT_TRUE(discover(*router, "storage.put").has_value());
  }
}

}  // namespace
}  // namespace halvex::neural_router
