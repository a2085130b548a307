#include "graph/pathway_learner/pathway_learner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvex::pathway_learner {
namespace {

const NodeStats* stats_of(const NodeStatsById& stats, const std::string& node_id) {
  auto found = stats.find(node_id);
  return found == stats.end() ? nullptr : &found->second;
}

// A node that never ran counts as taking no time.
double mean_of(const NodeStatsById& stats, const std::string& node_id) {
  const NodeStats* summary = stats_of(stats, node_id);
  return summary == nullptr ? 0.0 : summary->avg_duration_ms;
}

// Milliseconds as a whole number: the fraction dropped, below zero or undefined as 0, past the
// range as the largest value.
std::uint64_t whole_ms(double ms) {
  if (!(ms > 0.0)) return 0;
  // 2^64, the first double the range cannot hold.
  constexpr double kPastRange = 18446744073709551616.0;
  if (ms >= kPastRange) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Keys in the order of their first appearance, so that suggestions over groups come out in
// document order rather than in the hash table's.
template <typename Value>
class FirstSeenMap {
 public:
  Value& operator[](const std::string& key) {
    auto [slot, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.emplace_back(key, Value{});
    return entries_[slot->second].second;
  }
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, Value>> entries_;
};

// The rule's test and estimate for two means, computed as they always were, so that every figure
// and every comparison comes out the same to the last bit.
double parallel_speedup(double da, double db) { return (da + db) / std::max(da, db); }
bool worth_parallel(double da, double db) {
  return !(da + db < 1.0) && parallel_speedup(da, db) > 1.1;
}

// A node whose mean can make a pair pass: a mean of 0 (never ran), below 0 or not finite never
// gives a speedup above 1.1 with any other. Up to half the largest double no two means add up
// past it, which keeps the speedup falling along a row; the store's means (whole milliseconds
// in 64 bits at most) are far below.
constexpr double kLargestMean = std::numeric_limits<double>::max() / 2;
struct Timed {
  double ms;
  std::size_t position;  // in the document
};

// The next pair of one row: the row's node and a node after it in the list sorted by mean.
struct Cursor {
  std::size_t row;
  std::size_t other;
  double speedup;
  std::size_t first;  // the pair's document positions, earlier first
  std::size_t second;
};

// Rank order as a heap wants it: true when `a` ranks below `b` (lower speedup, or the same
// speedup later in document order).
bool ranks_below(const Cursor& a, const Cursor& b) {
  if (a.speedup != b.speedup) return a.speedup < b.speedup;
  if (a.first != b.first) return a.first > b.first;
  return a.second > b.second;
}

// The pairs of `timed` that pass the rule, best first, found without looking at every pair.
// Sorted by mean, a row (one node and the nodes after it) starts where the two means reach 1 ms
// together, and along it the speedup only falls as the other mean grows; a heap of each row's
// next pair gives the best pair left. Equal means come in document order, so that equal
// speedups do too.
class RankedPairs {
 public:
  explicit RankedPairs(std::vector<Timed> timed) : timed_(std::move(timed)) {
    std::sort(timed_.begin(), timed_.end(), [](const Timed& a, const Timed& b) {
      return a.ms != b.ms ? a.ms < b.ms : a.position < b.position;
    });
    next_other_mean_.assign(timed_.size(), timed_.size());
    for (std::size_t i = timed_.size(); i > 1; --i) {
      next_other_mean_[i - 2] =
          timed_[i - 2].ms == timed_[i - 1].ms ? next_other_mean_[i - 1] : i - 1;
    }
    heap_.reserve(timed_.size());
    for (std::size_t row = 0; row < timed_.size(); ++row) {
      const double ms = timed_[row].ms;
      const auto start =
          std::partition_point(timed_.begin() + static_cast<std::ptrdiff_t>(row + 1), timed_.end(),
                               [ms](const Timed& other) { return ms + other.ms < 1.0; });
      if (start != timed_.end()) heap_.push_back(cursor(row, start - timed_.begin()));
    }
    std::make_heap(heap_.begin(), heap_.end(), ranks_below);
  }

  // The next best pair that passes the rule (its document positions, earlier first); none when
  // no pair is left.
  std::optional<std::pair<std::size_t, std::size_t>> next() {
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_below);
      const Cursor best = heap_.back();
      heap_.pop_back();
      const Timed& a = timed_[best.row];
      const Timed& b = timed_[best.other];
      if (worth_parallel(a.ms, b.ms)) {
        if (best.other + 1 < timed_.size()) push(cursor(best.row, best.other + 1));
        return std::pair{best.first, best.second};
      }
      // The rest of the row falls below 1.1 too, bar rounding, which can lift a mean a few
      // units of the last place larger: only those are looked at before the row ends. Equal
      // means fail alike.
      const double last = b.ms * (1.0 + 1e-12);
      for (std::size_t other = next_other_mean_[best.other];
           other < timed_.size() && timed_[other].ms <= last; other = next_other_mean_[other]) {
        if (worth_parallel(a.ms, timed_[other].ms)) {
          push(cursor(best.row, other));
          break;
        }
      }
    }
    return std::nullopt;
  }

 private:
  Cursor cursor(std::size_t row, std::size_t other) const {
    const Timed& a = timed_[row];
    const Timed& b = timed_[other];
    return {row, other, parallel_speedup(a.ms, b.ms), std::min(a.position, b.position),
            std::max(a.position, b.position)};
  }
  void push(Cursor next) {
    heap_.push_back(next);
    std::push_heap(heap_.begin(), heap_.end(), ranks_below);
  }

  std::vector<Timed> timed_;
  // For each place in the sorted list, the next place with another mean.
  std::vector<std::size_t> next_other_mean_;
  std::vector<Cursor> heap_;
};

}  // namespace

std::vector<OptimizationSuggestion> parallelize_suggestions(Nodes nodes, const NodeStatsById& stats,
                                                            std::size_t limit) {
  std::vector<Timed> timed;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const double ms = mean_of(stats, nodes[i].id);
    if (ms > 0.0 && ms <= kLargestMean) timed.push_back({ms, i});
  }
  // Only declared ordering counts: operation dependencies say what a node reads, not when it may
  // start. A dependency is kept as (the node naming it, the number of the id it names), both
  // far below 2^32 in a document of at most 16 MiB.
  std::unordered_map<std::string_view, std::size_t> id_numbers;
  for (const auto& node : nodes) id_numbers.try_emplace(node.id, id_numbers.size());
  std::unordered_set<std::uint64_t> ordered;
  std::size_t dependencies = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (const auto& named : nodes[i].depends_on) {
      ++dependencies;
      if (const auto found = id_numbers.find(named); found != id_numbers.end()) {
        ordered.insert((static_cast<std::uint64_t>(i) << 32) | found->second);
      }
    }
  }
  const auto names_id_of = [&](std::size_t node, std::size_t other) {
    const auto number = id_numbers.at(nodes[other].id);
    return ordered.contains((static_cast<std::uint64_t>(node) << 32) | number);
  };

  std::vector<std::pair<std::size_t, std::size_t>> kept;
  RankedPairs pairs(std::move(timed));
  // With distinct ids each dependency orders one pair at most; only repeated ids make more, and
  // past that many the rule stops rather than walk them all.
  std::size_t passed_over = 0;
  while (kept.size() < limit) {
    const auto pair = pairs.next();
    if (!pair) break;
    const auto [i, j] = *pair;
    if (names_id_of(i, j) || names_id_of(j, i)) {
      if (++passed_over > dependencies + nodes.size()) break;
      continue;
    }
    kept.push_back(*pair);
  }

  std::vector<OptimizationSuggestion> out;
  out.reserve(kept.size());
  for (const auto& [i, j] : kept) {
    const auto& a = nodes[i];
    const auto& b = nodes[j];
    const double da = mean_of(stats, a.id);
    const double db = mean_of(stats, b.id);
    const double sequential = da + db;
    const double longest = std::max(da, db);
    out.push_back({
        .optimization = {OptimizationKind::Parallelize{.node_a = a.id, .node_b = b.id}},
        .estimated_speedup = sequential / longest,
        .confidence = 0.8,
        .reason = fmt::format("{} ({:.1f}ms) and {} ({:.1f}ms) have no dependency — parallel "
                              "saves {:.1f}ms",
                              a.id, da, b.id, db, sequential - longest),
    });
  }
  // Rounding can put two pairs of nearly equal means a unit of the last place out of order;
  // the pairs kept are put in rank order exactly (a stable sort keeps document order).
  std::vector<std::size_t> order(out.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (out[x].estimated_speedup != out[y].estimated_speedup) {
      return out[x].estimated_speedup > out[y].estimated_speedup;
    }
    return kept[x] < kept[y];
  });
  std::vector<OptimizationSuggestion> ranked;
  ranked.reserve(out.size());
  for (const std::size_t k : order) ranked.push_back(std::move(out[k]));
  return ranked;
}

std::vector<OptimizationSuggestion> prewarm_suggestions(Nodes nodes, const NodeStatsById& stats) {
  // A vantle's first call is as slow as its slowest node on average.
  FirstSeenMap<double> latency;
  for (const auto& node : nodes) {
    if (!node.config.vantle) continue;
    double& slowest = latency[*node.config.vantle];
    slowest = std::max(slowest, mean_of(stats, node.id));
  }
  std::vector<OptimizationSuggestion> out;
  for (const auto& [vantle, ms] : latency.entries()) {
    if (!(ms > 50.0)) continue;
    out.push_back({
        .optimization = {OptimizationKind::Prewarm{.vantle = vantle}},
        .estimated_speedup = 1.0 + std::min(ms / 1000.0, 0.5),
        .confidence = 0.6,
        .reason = fmt::format(
            "{} has avg first-call latency of {:.1f}ms — prewarming could eliminate cold start",
            vantle, ms),
    });
  }
  return out;
}

std::vector<OptimizationSuggestion> batch_suggestions(Nodes nodes, const NodeStatsById& stats) {
  FirstSeenMap<std::vector<const graph_documents::DeploymentGraphNode*>> groups;
  for (const auto& node : nodes) {
    if (node.config.vantle) groups[*node.config.vantle].push_back(&node);
  }
  std::vector<OptimizationSuggestion> out;
  for (const auto& [vantle, members] : groups.entries()) {
    if (members.size() < 2) continue;
    // Without a single run there is nothing to estimate from.
    const bool any_ran = std::any_of(members.begin(), members.end(), [&](const auto* node) {
      const NodeStats* summary = stats_of(stats, node->id);
      return summary != nullptr && summary->sample_count >= 1;
    });
    if (!any_ran) continue;
    double total = 0.0;
    std::vector<std::string> ids;
    ids.reserve(members.size());
    for (const auto* node : members) {
      total += mean_of(stats, node->id);
      ids.push_back(node->id);
    }
    // One round trip instead of several: assume 40% of the time is per-call overhead.
    const double estimate = 0.6 * total;
    const double speedup = estimate > 0.0 ? total / estimate : 1.0;
    out.push_back({
        .optimization = {OptimizationKind::Batch{.vantle = vantle, .nodes = std::move(ids)}},
        .estimated_speedup = speedup,
        .confidence = 0.5,
        .reason = fmt::format(
            "{} nodes target {} — batching could reduce RPC overhead ({:.1f}ms → {:.1f}ms est.)",
            members.size(), vantle, total, estimate),
    });
  }
  return out;
}

std::vector<OptimizationSuggestion> reorder_suggestions(Nodes nodes, const NodeStatsById& stats) {
  // A node that others wait for must keep its place before them.
  std::unordered_set<std::string_view> depended_on;
  for (const auto& node : nodes) depended_on.insert(node.depends_on.begin(), node.depends_on.end());

  std::vector<OptimizationSuggestion> out;
  for (std::size_t position = 0; position < nodes.size(); ++position) {
    const auto& node = nodes[position];
    if (!node.cost_estimate_ms || *node.cost_estimate_ms <= 100) continue;
    if (depended_on.contains(node.id)) continue;
    // Measured cost beats declared cost.
    const NodeStats* summary = stats_of(stats, node.id);
    const std::uint64_t cost =
        summary != nullptr ? whole_ms(summary->avg_duration_ms) : *node.cost_estimate_ms;
    const double confidence = summary != nullptr ? 0.7 : 0.4;
    if (position == 0 || cost <= 100) continue;
    out.push_back({
        .optimization = {OptimizationKind::Reorder{.node_id = node.id, .suggested_phase = 0}},
        .estimated_speedup = 1.0 + std::min(static_cast<double>(cost) / 2000.0, 0.3),
        .confidence = confidence,
        .reason = fmt::format("{} has cost {}ms (declared: {}ms) — moving earlier overlaps I/O",
                              node.id, cost, *node.cost_estimate_ms),
    });
  }
  return out;
}

std::vector<OptimizationSuggestion> cache_suggestions(Nodes nodes, const NodeStatsById& stats) {
  std::vector<OptimizationSuggestion> out;
  for (const auto& node : nodes) {
    // A node that reads no operation's output is taken to give the same answer every time.
    if (!node.operation_dependencies.empty()) continue;
    const NodeStats* summary = stats_of(stats, node.id);
    if (summary == nullptr) continue;
    const double mean = summary->avg_duration_ms;
    if (summary->sample_count <= 9 || !(summary->success_rate > 0.99) || !(mean > 5.0)) continue;
    out.push_back({
        .optimization = {OptimizationKind::Cache{.node_id = node.id}},
        .estimated_speedup = 1.0 + std::min(mean / 500.0, 0.8),
        .confidence = 0.9 * summary->success_rate,
        .reason = fmt::format(
            "{} is pure (no op_deps), {:.1f}ms avg, {:.0f}% success over {} runs — safe to cache",
            node.id, mean, summary->success_rate * 100.0, summary->sample_count),
    });
  }
  return out;
}

}  // namespace halvex::pathway_learner
