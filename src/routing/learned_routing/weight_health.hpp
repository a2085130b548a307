#pragma once

// What learned routing has learned, in figures: the five-count summary of the routing weights
// store and the health report of "neural_api.weight_health" (also "weight_health"), which only
// reads the store, the router's weighted-choice shadow counters, the perceptron and the size of
// the training buffer.

#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/provider_weight.hpp"
#include "routing/learned_routing/training.hpp"
#include "routing/learned_routing/weight_store.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace halvex::learned_routing {

inline constexpr std::string_view kWeightHealthMethod = "neural_api.weight_health";
inline constexpr std::string_view kWeightHealthAlias = "weight_health";

// The router logs its weighted-choice shadow for this many decisions and counts on after.
inline constexpr std::uint64_t kWeightedShadowLogLimit = 1000;

// A record with at least this many outcomes counts as converging, one with fewer as cold.
inline constexpr std::uint64_t kConvergingOutcomes = 10;

// The five-count summary of the store.
struct RoutingWeightStats {
  std::uint64_t entries = 0;              // records, one per (capability, provider)
  std::uint64_t total_dispatches = 0;     // sum of success_count + failure_count
  std::uint64_t circuit_open = 0;         // records whose breaker reads open
  std::uint64_t unique_providers = 0;     // distinct provider names among the records
  std::uint64_t unique_capabilities = 0;  // distinct capability texts among the records

  // {"circuit_open", "entries", "total_dispatches", "unique_capabilities", "unique_providers"},
  // each an integer.
  boost::json::object to_json_value() const;

  friend bool operator==(const RoutingWeightStats&, const RoutingWeightStats&) = default;
};

// One pass over the store's records (the caller holds the store's read lock).
RoutingWeightStats summarize_routing_weights(const WeightMap& weights);

// The router's weighted-choice shadow counters, as read.
struct ShadowRoutingCounts {
  std::uint64_t decisions = 0;
  std::uint64_t disagreements = 0;
};

// The perceptron's mode and counters, as read.
struct PerceptronReading {
  LearningMode mode = LearningMode::Shadow;
  bool remote_infer = false;
  std::uint64_t predictions = 0;
  std::uint64_t disagreements = 0;

  static PerceptronReading of(const RoutingPerceptron& perceptron);
};

// Everything the health report reads, each figure taken under its own lock (or none, for the
// atomic counters), so the figures of one report may belong to slightly different moments.
struct WeightHealthReading {
  std::vector<ProviderWeight> records;  // a copy of every record, in the map's order
  RoutingWeightStats summary;
  ShadowRoutingCounts shadow;
  bool persistent = false;                      // the store has its file
  std::optional<PerceptronReading> perceptron;  // none when the router has no perceptron
  std::size_t training_rows = 0;                // rows in the training buffer
};

// The report: {"convergence", "healthy", "open_circuits", "perceptron", "persistent",
// "shadow_routing", "summary", "training_data_buffered"}. A percentage of zero decisions is 0.0.
// The open circuits take at most `list_room` bytes of the reply; the rest are left out and
// counted (json::mark_cut).
boost::json::object weight_health_report(
    const WeightHealthReading& reading,
    std::size_t list_room = std::numeric_limits<std::size_t>::max());

}  // namespace halvex::learned_routing
