/*
 * Covers the composition patterns a router holds: how they are listed, reloaded and gathered into
 * a plan for one tier. The fixture gives each test its own router and runs the coroutine calls to
 * their end on its own io_context, so a pattern edited in one test cannot show up in another.
 * Edits go through the router's update callback, and results are read back as JSON or through the
 * read callback. The last two tests need no router: they call the tier conversion and the plan
 * collector directly.
 */
#include "routing/neural_router/composition.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/router_test_support.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_router {
namespace {

using router_testing::parse;

using test_support::run;

// Works on an array of strings; as_array and as_string throw on any other kind, so a reply of the
// wrong shape fails the test instead of passing as an empty list.
std::vector<std::string> texts(const boost::json::value& array) {
  std::vector<std::string> out;
  for (const auto& item : array.as_array()) out.emplace_back(item.as_string());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

class CompositionTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the router outlives io_ and whatever the context
  // still holds when a test ends.
  std::shared_ptr<NeuralRouter> router_ =
      NeuralRouter::create("fam", learned_routing::RoutingWeightStore::in_memory(),
                           learned_routing::RoutingPerceptron());
  boost::asio::io_context io_;

  boost::json::value listing() { return run(io_, composition_patterns(*router_)); }
  // No text gives a null params pointer, which is not the same input as a JSON null. The parsed
  // value is a local that lasts until run returns, so the pointer stays valid for the whole call.
  boost::json::value plan(const std::optional<std::string>& params_text) {
    const std::optional<boost::json::value> params =
        params_text ? std::optional(parse(*params_text)) : std::nullopt;
    return run(io_, plan_tier_result(*router_, params ? &*params : nullptr));
  }
};

TEST_F(CompositionTest, TheRouterStartsWithTheTwelveBuiltInPatterns) {
  const auto result = listing();
  EXPECT_EQ(result.at("count"), 12);
  const auto& patterns = result.at("patterns").as_array();
  ASSERT_EQ(patterns.size(), 12u);
  // Found by name, so the check does not depend on where the pattern stands in the listing.
  const auto ionic = std::find_if(patterns.begin(), patterns.end(), [](const auto& pattern) {
    return pattern.at("name") == "ionic_bond_lifecycle";
  });
  ASSERT_NE(ionic, patterns.end());
  // Comparing the written text fixes the order of the keys as well, and shows that a pattern
  // without a graph file keeps the key with a null.
  EXPECT_EQ(json::to_text(*ionic),
            R"({"name":"ionic_bond_lifecycle","methods":["bonding.propose",)"
            R"("crypto.ionic_bond.verify_proposal","bonding.accept","bonding.status",)"
            R"("bonding.terminate"],"vantles":["rokkel","ferrox"],"tier":"standalone",)"
            R"("graph_file":null})");
  const auto commit = std::find_if(patterns.begin(), patterns.end(), [](const auto& pattern) {
    return pattern.at("name") == "wendrake_commit";
  });
  ASSERT_NE(commit, patterns.end());
  EXPECT_EQ(commit->at("tier"), "nest");
  EXPECT_EQ(commit->at("graph_file"), "graphs/wendrake_commit.toml");
}

// One built-in is altered and one foreign pattern added. A reload that replaced the whole map
// would lose "custom", and one that only filled in absent names would leave "nest_store" altered;
// 12 built-ins and 1 extra make the 13 expected.
TEST_F(CompositionTest, ReloadRestoresBuiltInsAndKeepsOtherPatterns) {
  test_logs::LogCapture log("halvex_atomic_deploy::neural_router::composition");
  router_->update_composition_patterns([](CompositionPatternMap& map) {
    map.at("nest_store").vantles = {base::SharedText("nobody")};
    map.at("nest_store").graph_file.reset();
    CompositionPattern extra;
    extra.name = base::SharedText("custom");
    extra.vantles = {base::SharedText("x")};
    extra.tier = CompositionTier::Node;
    map.emplace("custom", extra);
  });

  const auto reloaded = run(io_, composition_patterns_reload_result(*router_));

  EXPECT_EQ(json::to_text(reloaded), R"({"reloaded":true,"pattern_count":13})");
  EXPECT_TRUE(log.has(spdlog::level::info, "composition patterns reloaded: 13 patterns active"));
  router_->with_composition_patterns([](const CompositionPatternMap& map) {
    // The built-in's own order comes back here, unlike in a tier plan, where the vantles are
    // sorted.
    EXPECT_EQ(texts(composition_pattern_to_json(map.at("nest_store")).at("vantles")),
              (std::vector<std::string>{"corlath", "zelphin", "turvex", "quenmar"}));
    EXPECT_EQ(map.at("nest_store").graph_file, "graphs/signals/nest_store.toml");
    EXPECT_EQ(map.at("custom").tier, CompositionTier::Node);
  });

  // Without extra patterns a reload answers the twelve built-ins.
  router_->update_composition_patterns([](CompositionPatternMap& map) { map.erase("custom"); });
  EXPECT_EQ(json::to_text(run(io_, composition_patterns_reload_result(*router_))),
            R"({"reloaded":true,"pattern_count":12})");
  EXPECT_EQ(listing().at("count"), 12);
}

TEST_F(CompositionTest, TierPlansCollectTheTiersPatterns) {
  struct Case {
    std::optional<std::string> params;
    std::string tier;
    std::vector<std::string> vantles;
    std::vector<std::string> domains;
    // Sorted before comparison, while the vantles and domains above must match in order.
    std::vector<std::string> patterns;  // in any order
  };
  // Three kinds of input are told apart. A known lower-case name is used as given; text that is no
  // known name, such as "galaxy" or "Tower", falls to standalone; a tier that is not text, such as
  // 3, or no params at all, gives tower. Node and orchestration have domains but no patterns, so
  // their other lists are empty, and nucleus has none of the three.
  const std::vector<Case> cases = {
      {R"({"tier":"tower"})",
       "tower",
       {"corlath", "dravik", "ferrox", "halvex", "lyrion"},
       {"security", "crypto", "discovery", "network", "defense"},
       {"tower_atomic_bootstrap", "tower_publish", "vellix_tower"}},
      {R"({"tier":"nest"})",
       "nest",
       {"corlath", "ferrox", "lyrion", "quenmar", "turvex", "zelphin"},
       {"storage", "content", "dag", "provenance", "braid"},
       {"nest_store", "wendrake_branch", "wendrake_commit", "wendrake_diff", "wendrake_federate",
        "wendrake_harvest", "wendrake_merge"}},
      {R"({"tier":"meta"})",
       "meta",
       {"halvex", "vimble", "wistrel"},
       {"visualization", "ai", "science"},
       {"meta_observe"}},
      {R"({"tier":"node"})", "node", {}, {"compute", "tensor", "shader"}, {}},
      {R"({"tier":"orchestration"})",
       "orchestration",
       {},
       {"orchestration", "lifecycle", "topology"},
       {}},
      {R"({"tier":"nucleus"})", "nucleus", {}, {}, {}},
      {R"({"tier":"Tower"})", "standalone", {"ferrox", "rokkel"}, {}, {"ionic_bond_lifecycle"}},
      {R"({"tier":"galaxy"})", "standalone", {"ferrox", "rokkel"}, {}, {"ionic_bond_lifecycle"}},
      {R"({"tier":3})",
       "tower",
       {"corlath", "dravik", "ferrox", "halvex", "lyrion"},
       {"security", "crypto", "discovery", "network", "defense"},
       {"tower_atomic_bootstrap", "tower_publish", "vellix_tower"}},
      {std::nullopt,
       "tower",
       {"corlath", "dravik", "ferrox", "halvex", "lyrion"},
       {"security", "crypto", "discovery", "network", "defense"},
       {"tower_atomic_bootstrap", "tower_publish", "vellix_tower"}},
  };
  for (const auto& c : cases) {
    const std::string label = c.params.value_or("no params");
    const auto result = plan(c.params);
    const auto& object = result.as_object();
    // Stops before begin() is dereferenced on an empty object, and keeps a further member from
    // slipping into the reply unnoticed.
    ASSERT_EQ(object.size(), 4u) << label;
    EXPECT_EQ(object.begin()->key(), "tier") << label;
    EXPECT_EQ(result.at("tier"), c.tier.c_str()) << label;
    EXPECT_EQ(texts(result.at("required_vantles")), c.vantles) << label;
    EXPECT_EQ(texts(result.at("domains")), c.domains) << label;
    EXPECT_EQ(sorted(texts(result.at("available_patterns"))), c.patterns) << label;
  }
}

TEST(CompositionTier, TextFormsRoundTripAndAnythingElseIsStandalone) {
  for (const char* text :
       {"tower", "node", "nest", "nucleus", "meta", "orchestration", "standalone"}) {
    EXPECT_EQ(to_string(composition_tier_from_text(text)), text);
  }
  // Neither case nor surrounding space is forgiven. Standalone is both a tier of its own and the
  // fallback, so the result alone cannot tell a wrong name from "standalone".
  for (const char* text : {"Tower", "NEST", "", " tower"}) {
    EXPECT_EQ(composition_tier_from_text(text), CompositionTier::Standalone) << text;
  }
}

TEST(PlanTierCollect, SortsVantlesBytewiseAndDropsRepeats) {
  CompositionPatternMap map;
  CompositionPattern a;
  a.name = base::SharedText("a");
  a.tier = CompositionTier::Node;
  a.vantles = {base::SharedText("zeta"), base::SharedText("ab"), base::SharedText("Zed")};
  // Copied from the first pattern to share its tier; with another tier it would not be collected.
  CompositionPattern b = a;
  b.name = base::SharedText("b");
  b.vantles = {base::SharedText("a"), base::SharedText("ab")};
  map.emplace("a", a);
  map.emplace("b", b);

  const auto plan = plan_tier_collect(CompositionTier::Node, map);

  std::vector<std::string> vantles;
  for (const auto& vantle : plan.required_vantles) vantles.push_back(vantle.str());
  // From zeta, ab, Zed and a, ab the repeated "ab" goes, leaving four. Upper case sorts before
  // lower case by byte value, so "Zed" leads, and "a" precedes "ab" as its prefix.
  EXPECT_EQ(vantles, (std::vector<std::string>{"Zed", "a", "ab", "zeta"}));
  EXPECT_EQ(plan.available_patterns.size(), 2u);
}

}  // namespace
}  // namespace halvex::neural_router
