#pragma once

// The router's learned weights, one record per (capability, provider) pair, mirrored row by row
// into the single-file store `routing_weights.redb` so that learning survives a restart.
//
// The store takes no lock of its own: the router holds it behind a read-write lock (writers:
// `entry` + `persist`, `record_outcome`; readers: `best_provider`, `all_circuits_open`, the
// reports), and every change is committed to disk before the writer lets go.

#include "base/utc_time.hpp"
#include "routing/learned_routing/provider_weight.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvex::learned_routing {

// The store file's name in the data directory.
inline constexpr std::string_view kRoutingWeightsFileName = "routing_weights.redb";
// The one table of the store file.
inline constexpr std::string_view kRoutingWeightsTable = "routing_weights";

// (capability, provider), compared byte for byte.
using WeightKey = std::pair<std::string, std::string>;
using WeightKeyView = std::pair<std::string_view, std::string_view>;

struct WeightKeyHash {
  using is_transparent = void;
  std::size_t operator()(const WeightKey& key) const { return (*this)(WeightKeyView(key)); }
  std::size_t operator()(const WeightKeyView& key) const;
};
struct WeightKeyEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};

using WeightMap = std::unordered_map<WeightKey, ProviderWeight, WeightKeyHash, WeightKeyEqual>;

// The row key of a pair in the store file: capability, one NUL byte, provider.
std::string weight_row_key(std::string_view capability, std::string_view provider);

class RoutingWeightStore {
 public:
  // Opens or creates the store file at `path` under an exclusive, non-waiting lock and loads its
  // rows. When the file cannot be opened (missing directory, locked by another process, not a
  // store) it warns and gives the empty in-memory store.
  static RoutingWeightStore load(const std::filesystem::path& path);
  // An empty store that persists nothing.
  static RoutingWeightStore in_memory();

  RoutingWeightStore(RoutingWeightStore&&) noexcept;
  RoutingWeightStore& operator=(RoutingWeightStore&&) noexcept;
  RoutingWeightStore(const RoutingWeightStore&) = delete;
  RoutingWeightStore& operator=(const RoutingWeightStore&) = delete;
  // Closes the file and lets go of its lock.
  ~RoutingWeightStore();

  // True when the store has its file (changes are persisted).
  bool has_file() const;

  // The pair's record, inserted with new-record values when missing. Does not persist.
  ProviderWeight& entry(std::string_view capability, std::string_view provider);
  // Writes the pair's current record to the file in its own committed transaction; nothing
  // without a file or without a record. A failure is logged and leaves memory ahead of the file.
  void persist(std::string_view capability, std::string_view provider);

  // Learns from one forwarded call and persists the pair.
  void record_outcome(std::string_view capability, std::string_view provider, bool success,
                      std::uint64_t latency_ms);
  void record_outcome_at(std::string_view capability, std::string_view provider, bool success,
                         std::uint64_t latency_ms, base::UtcTime now);

  // The candidate with the highest score (earlier one on ties); an unknown candidate scores 0.6;
  // a held breaker or a score of 0 or less rules a candidate out. None when all are ruled out.
  std::optional<std::string> best_provider(std::string_view capability,
                                           std::span<const std::string> candidates) const;
  std::optional<std::string> best_provider_at(std::string_view capability,
                                              std::span<const std::string> candidates,
                                              base::UtcTime now) const;

  // True when there are candidates and every one has a record whose breaker holds.
  bool all_circuits_open(std::string_view capability,
                         std::span<const std::string> candidates) const;
  bool all_circuits_open_at(std::string_view capability, std::span<const std::string> candidates,
                            base::UtcTime now) const;

  // Read-only views for the router's reports.
  const ProviderWeight* find(std::string_view capability, std::string_view provider) const;
  const WeightMap& weights() const { return weights_; }
  std::size_t size() const { return weights_.size(); }
  // Calls `visit` for every (key, record), in the map's order.
  void for_each(const std::function<void(const WeightKey&, const ProviderWeight&)>& visit) const;

 private:
  struct File;
  RoutingWeightStore();

  WeightMap weights_;
  std::unique_ptr<File> file_;
};

// A copy of every record, in the map's order.
std::vector<ProviderWeight> snapshot_routing_weights(const RoutingWeightStore& store);

}  // namespace halvex::learned_routing
