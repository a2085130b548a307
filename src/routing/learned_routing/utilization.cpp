/*
 * Counts calls per method name in a bounded map and turns the map into a usage report.
 * record_method_call stamps the current time and leaves the counting to record_method_call_at;
 * merge_method_calls joins maps kept separately, and utilization_report reads the result through
 * fold_map_stats. Nothing here locks, so the caller must keep a map unchanged while it is being
 * read.
 */
#include "routing/learned_routing/utilization.hpp"

#include "base/unicode_text.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <vector>

namespace halvex::learned_routing {

std::uint64_t epoch_millis(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge number, so earlier times are caught
  // first.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool record_method_call(MethodCallMap& map, std::string_view method) {
  return record_method_call_at(map, method, epoch_millis(std::chrono::system_clock::now()));
}

bool record_method_call_at(MethodCallMap& map, std::string_view method,
                           std::uint64_t now_epoch_ms) {
  if (method.size() > kMaxTrackedMethodBytes) {
    // The cut comes before the lookup so that finding and inserting use the same key; otherwise a
    // long name would never match its own entry.
    method = base::utf8_prefix(method, kMaxTrackedMethodBytes);
  }
  auto found = map.find(method);
  if (found == map.end()) {
    if (map.size() >= kMaxTrackedMethods) return false;
    // The new entry starts at a count of 0 and is raised to 1 by the shared increment below.
    found = map.emplace(std::string(method), MethodCallStats{}).first;
  }
  ++found->second.call_count;
  found->second.last_called_epoch_ms = now_epoch_ms;
  return true;
}

void merge_method_calls(MethodCallMap& into, const MethodCallMap& from) {
  for (const auto& [method, calls] : from) {
    auto found = into.find(method);
    if (found == into.end()) {
      // Skips only this method instead of ending the loop, because later ones may already be in
      // `into` and must still be summed.
      if (into.size() >= kMaxTrackedMethods) continue;
      into.emplace(method, calls);
      continue;
    }
    found->second.call_count += calls.call_count;
    found->second.last_called_epoch_ms =
        std::max(found->second.last_called_epoch_ms, calls.last_called_epoch_ms);
  }
}

MapStats fold_map_stats(const MethodCallMap& map) {
  MapStats stats;
  for (const auto& [method, calls] : map) {
    const auto count = calls.call_count;
    // The first entry seeds both extremes, since a minimum started at 0 would stay there. Counts
    // 5, 2, 9 give a maximum of 9 and a minimum of 2. `entries` must be raised only after these
    // two lines.
    stats.max_calls = stats.entries == 0 ? count : std::max(stats.max_calls, count);
    stats.min_calls = stats.entries == 0 ? count : std::min(stats.min_calls, count);
    ++stats.entries;
    stats.total_calls += count;
  }
  return stats;
}

boost::json::object utilization_report(const MethodCallMap& map) {
  const MapStats stats = fold_map_stats(map);

  // Rows point into the map, so sorting moves two pointers and copies no names; the pointers hold
  // as long as the map is not changed.
  struct Row {
    const std::string* method;
    const MethodCallStats* calls;
  };
  std::vector<Row> rows;
  rows.reserve(map.size());
  for (const auto& [method, calls] : map) rows.push_back({&method, &calls});
  // Stable, so that equal counts keep the map's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.calls->call_count > b.calls->call_count;
  });
  // The totals were folded from the map beforehand, so with 25 methods the list shows 10 while
  // tracked_methods still says 25.
  if (rows.size() > kHotMethodRows) rows.resize(kHotMethodRows);

  boost::json::array hot;
  hot.reserve(rows.size());
  for (const auto& row : rows) {
    boost::json::object entry;
    entry["call_count"] = row.calls->call_count;
    entry["last_called_epoch_ms"] = row.calls->last_called_epoch_ms;
    entry["method"] = *row.method;
    hot.emplace_back(std::move(entry));
  }

  boost::json::object report;
  report["hot_methods"] = std::move(hot);
  report["max_calls_single_method"] = stats.max_calls;
  report["min_calls_single_method"] = stats.min_calls;
  report["total_calls"] = stats.total_calls;
  report["tracked_methods"] = stats.entries;
  return report;
}

}  // namespace halvex::learned_routing
