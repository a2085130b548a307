#include "graph/pathway_learner/pathway_learner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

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

bool names(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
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

}  // namespace

std::vector<OptimizationSuggestion> parallelize_suggestions(Nodes nodes,
                                                            const NodeStatsById& stats) {
  std::vector<OptimizationSuggestion> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& a = nodes[i];
    for (std::size_t j = i + 1; j < nodes.size(); ++j) {
      const auto& b = nodes[j];
      // Only declared ordering counts: operation dependencies say what a node reads, not when
      // it may start.
      if (names(a.depends_on, b.id) || names(b.depends_on, a.id)) continue;
      const double da = mean_of(stats, a.id);
      const double db = mean_of(stats, b.id);
      const double sequential = da + db;
      if (sequential < 1.0) continue;
      const double longest = std::max(da, db);
      const double speedup = sequential / longest;
      if (!(speedup > 1.1)) continue;
      out.push_back({
          .optimization = {OptimizationKind::Parallelize{.node_a = a.id, .node_b = b.id}},
          .estimated_speedup = speedup,
          .confidence = 0.8,
          .reason = fmt::format("{} ({:.1f}ms) and {} ({:.1f}ms) have no dependency — parallel "
                                "saves {:.1f}ms",
                                a.id, da, b.id, db, sequential - longest),
      });
    }
  }
  return out;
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
