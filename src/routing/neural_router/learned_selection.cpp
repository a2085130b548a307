#include "routing/neural_router/learned_selection.hpp"

#include "base/log_compiled.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/utc_time.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/remote_shadow.hpp"
#include "routing/learned_routing/utilization.hpp"
#include "routing/neural_router/provider_liveness.hpp"
#include "routing/neural_router/router.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace halvex::neural_router {
namespace {

// The extra feature is the number of tracked methods scaled down by this.
constexpr float kUtilizationDivisor = 100.0f;

std::shared_ptr<spdlog::logger> learned_selection_logger() {
  return base::module_logger(base::log_targets::kNeuralRouterDiscoveryRegistry);
}

bool is_milestone(std::uint64_t n) { return n == 100 || n == 500 || n == 1000; }

// What one selection learns from the store while it holds the store's read lock.
struct WeightedChoice {
  std::size_t chosen = 0;
  std::uint64_t number = 0;  // the selection's number, from 1
  std::optional<double> chosen_score;
  std::vector<learned_routing::FeatureVector> features;
};

std::size_t position_of(const std::vector<std::string>& names,
                        const std::optional<std::string>& name) {
  if (!name) return 0;
  const auto found = std::find(names.begin(), names.end(), *name);
  return found == names.end() ? 0 : static_cast<std::size_t>(std::distance(names.begin(), found));
}

void log_selection(const WeightedChoice& choice, std::string_view capability,
                   const std::vector<std::string>& names, std::uint64_t overrides) {
  const auto log = learned_selection_logger();
  if (choice.chosen != 0) {
    log->info("L4 shadow [{}/{}]: {} weighted={} first_match={} score={:.3f}", choice.number,
              kLearnedSelectionLogLimit, capability, names[choice.chosen], names.front(),
              choice.chosen_score.value_or(0.0));
  } else {
    log->debug("L4 shadow [{}/{}]: {} selected={} (matches first_match)", choice.number,
               kLearnedSelectionLogLimit, capability, names.front());
  }
  if (is_milestone(choice.number)) {
    const double divergence =
        static_cast<double>(overrides) / static_cast<double>(choice.number) * 100.0;
    log->info("L4 shadow milestone [{}/{}]: {} disagreements ({:.1f}% divergence)", choice.number,
              kLearnedSelectionLogLimit, overrides, divergence);
  }
}

// The registry's answer once `chosen` is known: every provider, the chosen one's endpoint first;
// the providers from position `present` on are those whose socket is gone.
DiscoveryResult registry_result(const std::string& capability,
                                const std::vector<types::RegisteredCapability>& providers,
                                std::size_t chosen, std::size_t present) {
  const auto& primary = providers[chosen < providers.size() ? chosen : 0];
  base::log_compiled(*learned_selection_logger(), spdlog::level::info,
                     FMT_COMPILE("   ✅ Found in registry: {} → {}"), capability,
                     primary.vantle_name.view());
  DiscoveryResult result;
  result.capability = base::SharedText(capability);
  result.primary_endpoint = primary.endpoint;
  result.vantles.reserve(providers.size());
  const base::UtcTime now = base::now_utc();
  for (std::size_t i = 0; i < providers.size(); ++i) {
    result.vantles.push_back(vantle_record(providers[i], capability, now));
    result.vantles.back().healthy = i < present;
  }
  return result;
}

}  // namespace

bool PendingDecisions::insert(std::string_view capability, std::string_view provider,
                              PendingDecision decision, std::chrono::steady_clock::time_point now) {
  if (!learned_routing::keep_bounded_share(decision, capability, provider)) return false;
  std::erase_if(decisions_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.started) >=
           kPendingDecisionExpiry;
  });
  const learned_routing::WeightKeyView key(capability, provider);
  if (const auto found = decisions_.find(key); found != decisions_.end()) {
    found->second = std::move(decision);
    return true;
  }
  if (decisions_.size() >= learned_routing::kMaxPendingTrainingRows) return false;
  decisions_.emplace(learned_routing::WeightKey(capability, provider), std::move(decision));
  return true;
}

std::optional<PendingDecision> PendingDecisions::take(std::string_view capability,
                                                      std::string_view provider) {
  const auto found = decisions_.find(learned_routing::WeightKeyView(capability, provider));
  if (found == decisions_.end()) return std::nullopt;
  PendingDecision decision = std::move(found->second);
  decisions_.erase(found);
  return decision;
}

void PendingDecisions::merge_from(const PendingDecisions& other) {
  for (const auto& [key, decision] : other.decisions_) {
    const auto [found, added] = decisions_.try_emplace(key, decision);
    if (!added && found->second.started < decision.started) found->second = decision;
  }
}

const PendingDecision* PendingDecisions::find(std::string_view capability,
                                              std::string_view provider) const {
  const auto found = decisions_.find(learned_routing::WeightKeyView(capability, provider));
  return found == decisions_.end() ? nullptr : &found->second;
}

std::optional<double> score_of(const learned_routing::RoutingWeightStore& store,
                               std::string_view capability, std::string_view provider) {
  const auto* weight = store.find(capability, provider);
  if (weight == nullptr) return std::nullopt;
  return weight->score();
}

std::vector<std::string> provider_names(std::span<const types::RegisteredCapability> providers) {
  std::vector<std::string> names;
  names.reserve(providers.size());
  for (const auto& provider : providers) names.push_back(provider.vantle_name.str());
  return names;
}

RegistryLookup look_up_registry(NeuralRouter& router, const std::string& capability) {
  // The providers are read in place in the registry's snapshot. Only a choice among several,
  // whose selection may await a remote scorer, takes its own copy of them first.
  RegistryLookup lookup;
  lookup.found =
      router.with_capabilities([&](const CapabilityMap& map) -> std::optional<DiscoveryResult> {
        const auto entry = map.find(capability);
        if (entry == map.end() || entry->second.empty()) return std::nullopt;
        const auto& providers = entry->second;
        // Read only while some breaker is open: nearly every call finds none, and then it needs
        // neither the weights lock nor the providers' names.
        if (router.any_breaker_open()) {
          const std::vector<std::string> names = provider_names(providers);
          const bool all_open =
              router.with_routing_weights([&](const learned_routing::RoutingWeightStore& store) {
                return store.all_circuits_open(capability, names);
              });
          if (all_open) {
            learned_selection_logger()->info(
                "⚡ All {} provider(s) for {} have open circuits — skipping registry lookup",
                names.size(), capability);
            return std::nullopt;
          }
        }
        if (providers.size() >= kMinLearnedCandidates) {
          lookup.several = providers;
          return std::nullopt;
        }
        return registry_result(capability, providers, 0, providers.size());
      });
  return lookup;
}

boost::asio::awaitable<DiscoveryResult> choose_in_registry(
    NeuralRouter& router, std::string capability,
    std::vector<types::RegisteredCapability> several) {
  // The choice is made among the providers whose socket is there, in registration order.
  const std::size_t present = present_first(several);
  std::string selecting = capability;
  const std::span<const types::RegisteredCapability> candidates(
      several.data(), choice_among(several.size(), present));
  const std::size_t chosen = co_await select_learned(router, std::move(selecting), candidates);
  co_return registry_result(capability, several, chosen, present);
}

boost::asio::awaitable<std::optional<DiscoveryResult>> discover_from_registry(
    NeuralRouter& router, std::string capability) {
  RegistryLookup lookup = look_up_registry(router, capability);
  if (lookup.found || lookup.several.empty()) co_return std::move(lookup.found);
  co_return co_await choose_in_registry(router, std::move(capability), std::move(lookup.several));
}

boost::asio::awaitable<std::size_t> select_learned(
    NeuralRouter& router, std::string capability,
    std::span<const types::RegisteredCapability> candidates) {
  if (candidates.size() < kMinLearnedCandidates) co_return 0;

  std::vector<std::string> names = provider_names(candidates);

  // Everything read from the store is read under one read lock. The shadow scorers need nothing
  // of the store, so they run after it is released: the remote one is awaited, and no lock is
  // ever held across a suspension.
  WeightedChoice choice =
      router.with_routing_weights([&](const learned_routing::RoutingWeightStore& store) {
        WeightedChoice made;
        const auto best = store.best_provider(capability, names);
        made.chosen = position_of(names, best);
        if (made.chosen != 0) router.count_learned_override();
        made.number = router.count_learned_selection();
        if (best) made.chosen_score = score_of(store, capability, *best);
        if (made.number <= kLearnedSelectionLogLimit) {
          log_selection(made, capability, names, router.learned_override_count());
        }
        // Only the number of tracked methods counts: with one loop that is its map's size, read
        // without a pass over the map.
        const std::size_t tracked = router.with_utilization(
            [](const learned_routing::MethodCallMap& map) { return map.size(); });
        const float extra = static_cast<float>(tracked) / kUtilizationDivisor;
        made.features =
            learned_routing::build_routing_features(capability, names, store.weights(), extra);
        return made;
      });

  if (router.perceptron()) {
    const std::size_t local_pick =
        router.perceptron()->shadow_select(choice.chosen, choice.features, capability);
    // The remote shadow awaits only its own call, so no selection can run on its task while it
    // is in flight: a selection never starts a second remote shadow from inside one.
    if (router.perceptron()->remote_infer) {
      std::string endpoint = *router.perceptron()->remote_infer;
      std::vector<learned_routing::FeatureVector> features = choice.features;
      std::string shadow_capability = capability;
      co_await learned_routing::mlp_infer_shadow(
          std::move(endpoint), std::move(features), local_pick,
          router.perceptron()->predictions_counter(), std::move(shadow_capability));
    }
  }

  const std::size_t chosen = choice.chosen;
  PendingDecision decision;
  decision.capability = capability;
  decision.candidates = std::move(names);
  decision.features = std::move(choice.features);
  decision.chosen_idx = chosen;
  decision.l4_score = choice.chosen_score.value_or(learned_routing::kUnknownL4Score);
  const auto now = std::chrono::steady_clock::now();
  decision.started = now;
  const std::string chosen_name = decision.candidates[chosen];
  const bool kept = router.update_pending_decisions([&](PendingDecisions& pending) {
    return pending.insert(capability, chosen_name, std::move(decision), now);
  });
  if (!kept) {
    learned_selection_logger()->debug("L4 pending decisions full: no training row for {} → {}",
                                      capability, chosen_name);
  }
  co_return chosen;
}

}  // namespace halvex::neural_router
