#pragma once

// Registry lookup with learned scoring: the first answer discovery asks for, and the learned
// choice among the several vantles that registered one capability. The weighted choice of the
// routing-weights store decides; the perceptron (and a remote scorer, when the perceptron names
// one) only score the same choice in shadow. Each choice among two or more candidates is kept as
// a pending decision until the outcome of its call turns it into a training row.

#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/discovery_types.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::neural_router {

class NeuralRouter;

// Fewer candidates than this are no choice: position 0 at once, nothing counted or kept.
inline constexpr std::size_t kMinLearnedCandidates = 2;
// Selections numbered 1 to this are logged ("L4 shadow [n/1000]").
inline constexpr std::uint64_t kLearnedSelectionLogLimit = 1000;
// Pending decisions this old or older are dropped before the next one is kept.
inline constexpr std::chrono::seconds kPendingDecisionExpiry{30};

// A learned routing decision that awaits the outcome of its call. It is the training row
// without its outcome: `capability`, `candidates` (vantle names in candidate order), `features`
// (one 36-value vector per candidate), `chosen_idx`, `l4_score` (0.5 when the chosen pair had no
// weight or the weights chose nobody) and `started`, the monotonic instant of the decision.
// The outcome completes it with learned_routing::complete_training_row.
using PendingDecision = learned_routing::PendingTrainingRow;

// The pending decisions by (capability, chosen vantle name); a new decision for a key replaces
// the old one. Decisions whose outcome never comes expire, and the map never holds more than
// learned_routing::kMaxPendingTrainingRows decisions. No lock of its own: the router keeps it
// behind `pending_decisions`.
class PendingDecisions {
 public:
  // Drops every decision `kPendingDecisionExpiry` or more older than `now` (in whole seconds),
  // then keeps `decision`, cut to what a training row keeps (learned_routing::keep_bounded_share),
  // under (capability, provider). False when the key is new and the map is full, or too long, so
  // the decision is not kept.
  bool insert(std::string_view capability, std::string_view provider, PendingDecision decision,
              std::chrono::steady_clock::time_point now);
  // Takes the decision of the pair out, if there is one.
  std::optional<PendingDecision> take(std::string_view capability, std::string_view provider);
  // The decision of the pair, left in place.
  const PendingDecision* find(std::string_view capability, std::string_view provider) const;
  std::size_t size() const { return decisions_.size(); }
  bool empty() const { return decisions_.empty(); }
  // Adds a copy of every decision of `other` (the router keeps one map per event loop and
  // merges them to read); for a pair both hold, the later decision stays.
  void merge_from(const PendingDecisions& other);

 private:
  std::unordered_map<learned_routing::WeightKey, PendingDecision, learned_routing::WeightKeyHash,
                     learned_routing::WeightKeyEqual>
      decisions_;
};

// `ProviderWeight::score` of the (capability, provider) pair; none when the pair has no weight.
// The caller holds the store's read lock.
std::optional<double> score_of(const learned_routing::RoutingWeightStore& store,
                               std::string_view capability, std::string_view provider);

// The registry's answer for a capability: every registered provider in registration order, the
// learned choice among them as the primary endpoint, no atomic type. Among several, those whose
// Unix socket is gone come last, not healthy, and are chosen only when no socket is there. None
// when the capability has no providers, or when every provider's circuit opened less than 30 s
// ago (discovery then asks its next source). Contacts no provider and never fails.
boost::asio::awaitable<std::optional<DiscoveryResult>> discover_from_registry(
    NeuralRouter& router, std::string capability);

// discover_from_registry in two steps, for a caller that should not await when it need not: what
// the registry says at once (its answer, or the providers that learned selection is to choose
// among), and the choice among those.
struct RegistryLookup {
  std::optional<DiscoveryResult> found;
  std::vector<types::RegisteredCapability> several;  // a choice to await, when not empty
};
RegistryLookup look_up_registry(NeuralRouter& router, const std::string& capability);
boost::asio::awaitable<DiscoveryResult> choose_in_registry(
    NeuralRouter& router, std::string capability, std::vector<types::RegisteredCapability> several);

// The vantle names of `providers`, in their order: what the weights are kept under.
std::vector<std::string> provider_names(std::span<const types::RegisteredCapability> providers);

// The position among `candidates` (registry order) of the provider to use: the weighted choice
// of the routing-weights store, or 0 when it chooses nobody or there are fewer than two
// candidates. Counts selections and overrides of the first provider, logs the first 1000
// selections, scores the choice in shadow and keeps it as a pending decision. Never fails.
// `candidates` is only read and must outlive the awaited selection (callers await it at once).
boost::asio::awaitable<std::size_t> select_learned(
    NeuralRouter& router, std::string capability,
    std::span<const types::RegisteredCapability> candidates);

}  // namespace halvex::neural_router
