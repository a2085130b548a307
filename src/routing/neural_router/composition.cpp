/*
 * Builds the catalogue of composition patterns and answers queries about it as JSON. The built-in
 * patterns come from one table in the code. A reload lays them over whatever the router's map
 * holds, and a tier plan condenses the patterns of one tier into the vantles, domains and pattern
 * names it involves. The map belongs to the router, so the coroutines at the end reach it only
 * through the router's callbacks and hand back finished values, while the functions before them
 * work on a map passed in and need no router.
 */
#include "routing/neural_router/composition.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "routing/neural_router/router.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

namespace halvex::neural_router {
namespace {

// Indexed by the numeric value of CompositionTier and searched to turn text back into a tier, so
// the order here must follow the enumerators.
constexpr std::array<std::string_view, 7> kTierNames = {
    "tower", "node", "nest", "nucleus", "meta", "orchestration", "standalone"};

// The capability domains each tier covers, in tier order.
const std::array<std::vector<std::string_view>, 7>& tier_domains() {
  // Uses the same index as kTierNames. The empty lists at 3 (nucleus) and 6 (standalone) hold
  // those positions, and dropping one would shift the domains of the tiers after it.
  static const std::array<std::vector<std::string_view>, 7> domains = {{
      {"security", "crypto", "discovery", "network", "defense"},
      {"compute", "tensor", "shader"},
      {"storage", "content", "dag", "provenance", "braid"},
      {},
      {"visualization", "ai", "science"},
      {"orchestration", "lifecycle", "topology"},
      {},
  }};
  return domains;
}

std::vector<base::SharedText> shared_texts(std::initializer_list<std::string_view> texts) {
  std::vector<base::SharedText> out;
  out.reserve(texts.size());
  for (const auto text : texts) out.emplace_back(text);
  return out;
}

// The map key and the pattern's own name come from the same `name`; reload_pattern_map relies on
// that when it rebuilds keys from names. Inserting a name twice keeps the later pattern.
void insert_pattern(CompositionPatternMap& map, std::string_view name, CompositionTier tier,
                    std::initializer_list<std::string_view> methods,
                    std::initializer_list<std::string_view> vantles,
                    std::optional<std::string> graph_file) {
  CompositionPattern pattern;
  pattern.name = base::SharedText(name);
  pattern.methods = shared_texts(methods);
  pattern.vantles = shared_texts(vantles);
  pattern.tier = tier;
  pattern.graph_file = std::move(graph_file);
  map.insert_or_assign(std::string(name), std::move(pattern));
}

// The JSON strings hold their own copies of the characters, so the array stays valid after the map
// changes.
boost::json::array text_array(const std::vector<base::SharedText>& texts) {
  boost::json::array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text.view());
  return out;
}

}  // namespace

// The tier's value is used directly as an index, so it must be one of the seven enumerators.
std::string_view to_string(CompositionTier tier) {
  return kTierNames[static_cast<std::size_t>(tier)];
}

// The match is exact and case-sensitive. Any other text, such as "Tower" or an empty string, gives
// Standalone, which the caller cannot tell from a literal "standalone".
CompositionTier composition_tier_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kTierNames.size(); ++i) {
    if (kTierNames[i] == text) return static_cast<CompositionTier>(i);
  }
  return CompositionTier::Standalone;
}

CompositionPatternMap default_composition_patterns() {
  using T = CompositionTier;
  CompositionPatternMap map;
  insert_pattern(map, "wendrake_commit", T::Nest,
                 {"crypto.sign", "dag.event.append", "braid.anchor", "spine.commit"},
                 {"ferrox", "zelphin", "quenmar", "turvex"}, "graphs/wendrake_commit.toml");
  insert_pattern(map, "wendrake_harvest", T::Nest,
                 {"crypto.sign", "content.put", "spine.commit", "braid.attribute"},
                 {"ferrox", "corlath", "turvex", "quenmar"}, "graphs/wendrake_harvest.toml");
  insert_pattern(map, "wendrake_branch", T::Nest,
                 {"dag.session.create", "spine.create", "braid.attribute"},
                 {"zelphin", "turvex", "quenmar"}, "graphs/wendrake_branch.toml");
  insert_pattern(map, "wendrake_merge", T::Nest,
                 {"dag.dehydration.trigger", "crypto.sign", "spine.commit", "braid.attribute"},
                 {"zelphin", "ferrox", "turvex", "quenmar"}, "graphs/wendrake_merge.toml");
  insert_pattern(map, "wendrake_diff", T::Nest, {"spine.get", "dag.merkle.root"},
                 {"turvex", "zelphin"}, "graphs/wendrake_diff.toml");
  insert_pattern(
      map, "wendrake_federate", T::Nest,
      {"discovery.peers", "spine.get", "content.get", "dag.event.append", "spine.commit"},
      {"lyrion", "turvex", "corlath", "zelphin"}, "graphs/wendrake_federate.toml");
  insert_pattern(map, "tower_atomic_bootstrap", T::Tower,
                 {"crypto.sign_ed25519", "discovery.announce", "security.audit_event"},
                 {"ferrox", "lyrion", "dravik"}, "graphs/tower_atomic_bootstrap.toml");
  insert_pattern(map, "nest_store", T::Nest,
                 {"content.put", "dag.event.append", "spine.seal", "braid.create"},
                 {"corlath", "zelphin", "turvex", "quenmar"}, "graphs/signals/nest_store.toml");
  insert_pattern(map, "tower_publish", T::Tower,
                 {"crypto.sign", "discovery.announce", "security.audit_event"},
                 {"ferrox", "lyrion", "dravik"}, "graphs/signals/tower_publish.toml");
  insert_pattern(map, "meta_observe", T::Meta,
                 {"visualization.session.create", "context.push", "graph.list"},
                 {"wistrel", "vimble", "halvex"}, "graphs/signals/meta_observe.toml");
  // The one built-in pattern without a graph file; its JSON carries a null there.
  insert_pattern(map, "ionic_bond_lifecycle", T::Standalone,
                 {"bonding.propose", "crypto.ionic_bond.verify_proposal", "bonding.accept",
                  "bonding.status", "bonding.terminate"},
                 {"rokkel", "ferrox"}, std::nullopt);
  insert_pattern(map, "vellix_tower", T::Tower,
                 {"crypto.sign", "crypto.encrypt", "discovery.announce", "defense.audit",
                  "content.get", "content.resolve"},
                 {"halvex", "ferrox", "lyrion", "dravik", "corlath"}, "graphs/vellix_deploy.toml");
  return map;
}

CompositionPatternMap builtin_composition_patterns() { return default_composition_patterns(); }

// Built-in patterns return to their default contents, while patterns under other names survive.
// With the 12 defaults and one extra pattern in the map, an edited "nest_store" is reset, the
// extra one stays, and the result is 13.
std::size_t reload_pattern_map(CompositionPatternMap& map) {
  // Copies share their strings with the old entries, so the snapshot copies no text.
  std::vector<CompositionPattern> previous;
  previous.reserve(map.size());
  for (const auto& [name, pattern] : map) previous.push_back(pattern);
  map = default_composition_patterns();
  // The defaults are already in place, and try_emplace leaves an existing key alone, so an old
  // entry gets in only when no default has its name. Assigning here instead would undo the reload.
  for (auto& pattern : previous) {
    std::string key = pattern.name.str();
    map.try_emplace(std::move(key), std::move(pattern));
  }
  return map.size();
}

boost::json::value composition_pattern_to_json(const CompositionPattern& pattern) {
  boost::json::object out;
  out["name"] = pattern.name.view();
  out["methods"] = text_array(pattern.methods);
  out["vantles"] = text_array(pattern.vantles);
  out["tier"] = to_string(pattern.tier);
  // The key is written in both cases, so a reader finds "graph_file" in every pattern, as a string
  // or as null.
  if (pattern.graph_file) {
    out["graph_file"] = *pattern.graph_file;
  } else {
    out["graph_file"] = nullptr;
  }
  return out;
}

boost::json::value composition_patterns_to_json(const CompositionPatternMap& map) {
  boost::json::array patterns;
  patterns.reserve(map.size());
  for (const auto& [name, pattern] : map) patterns.push_back(composition_pattern_to_json(pattern));
  boost::json::object out;
  out["patterns"] = std::move(patterns);
  out["count"] = map.size();
  return out;
}

// A tier that no pattern uses still gets its domains: with the defaults alone, Node yields
// "compute", "tensor" and "shader" beside empty vantle and pattern lists. Pattern names keep the
// map's order.
TierPlan plan_tier_collect(CompositionTier tier, const CompositionPatternMap& map) {
  TierPlan plan;
  plan.tier = tier;
  for (const auto& [name, pattern] : map) {
    if (pattern.tier != tier) continue;
    plan.required_vantles.insert(plan.required_vantles.end(), pattern.vantles.begin(),
                                 pattern.vantles.end());
    plan.available_patterns.push_back(pattern.name);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first. For Tower, the
  // three default patterns contribute 3 + 3 + 5 = 11 names, which shrink to five: corlath, dravik,
  // ferrox, halvex and lyrion.
  std::sort(plan.required_vantles.begin(), plan.required_vantles.end());
  plan.required_vantles.erase(
      std::unique(plan.required_vantles.begin(), plan.required_vantles.end()),
      plan.required_vantles.end());
  for (const auto domain : tier_domains()[static_cast<std::size_t>(tier)]) {
    plan.domains.emplace_back(domain);
  }
  return plan;
}

boost::json::value tier_plan_to_json(const TierPlan& plan) {
  boost::json::object out;
  out["tier"] = to_string(plan.tier);
  out["required_vantles"] = text_array(plan.required_vantles);
  out["domains"] = text_array(plan.domains);
  out["available_patterns"] = text_array(plan.available_patterns);
  return out;
}

// The JSON is completed inside the callback, so nothing refers to the router's map once the
// callback has returned.
boost::asio::awaitable<boost::json::value> composition_patterns(const NeuralRouter& router) {
  co_return router.with_composition_patterns(
      [](const CompositionPatternMap& map) { return composition_patterns_to_json(map); });
}

// Snapshot, reset and merge happen within a single update callback, and the count is taken there
// too, so it describes the map as this reload left it. Logging waits until the callback is over.
boost::asio::awaitable<std::size_t> reload_composition_patterns(NeuralRouter& router) {
  const std::size_t count = router.update_composition_patterns(
      [](CompositionPatternMap& map) { return reload_pattern_map(map); });
  base::module_logger(base::log_targets::kNeuralRouterComposition)
      ->info("composition patterns reloaded: {} patterns active", count);
  co_return count;
}

boost::asio::awaitable<boost::json::value> composition_patterns_reload_result(
    NeuralRouter& router) {
  const std::size_t count = co_await reload_composition_patterns(router);
  boost::json::object out;
  out["reloaded"] = true;
  out["pattern_count"] = count;
  co_return boost::json::value(std::move(out));
}

// The body runs only once awaited, so `router` and whatever `params` points to must live until the
// coroutine finishes.
boost::asio::awaitable<boost::json::value> plan_tier_result(const NeuralRouter& router,
                                                            const boost::json::value* params) {
  // Tower stands when params is null or not an object, or when "tier" is missing or not a string.
  // An unknown string takes another path: {"tier": 5} plans Tower, but {"tier": "foo"} plans
  // Standalone.
  CompositionTier tier = CompositionTier::Tower;
  if (params != nullptr && params->is_object()) {
    const auto* text = params->as_object().if_contains("tier");
    if (text != nullptr && text->is_string()) {
      tier = composition_tier_from_text(std::string_view(text->as_string()));
    }
  }
  co_return router.with_composition_patterns([tier](const CompositionPatternMap& map) {
    return tier_plan_to_json(plan_tier_collect(tier, map));
  });
}

}  // namespace halvex::neural_router
