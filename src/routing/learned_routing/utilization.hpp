#pragma once

// How much each semantic method has been used through capability calls on this gate, and the
// report that answers "neural_api.utilization".

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvex::learned_routing {

struct MethodCallStats {
  std::uint64_t call_count = 0;
  std::uint64_t last_called_epoch_ms = 0;
};

// Method names come from callers, so the map is bounded: past this many methods a new method is
// not tracked (the known ones go on counting), which keeps a flood of made-up names from growing
// the router's memory without end.
inline constexpr std::size_t kMaxTrackedMethods = 10'000;

// A method is counted under at most this many bytes of its name (cut at a character boundary):
// the name is what the caller sent, and no registered capability with its operation is longer,
// so only names nothing serves share a count. A full map then keeps at most 10,000 names of 256
// bytes, about 3.6 MiB with their entries, per event loop.
inline constexpr std::size_t kMaxTrackedMethodBytes = 256;

// How many rows the report lists in `hot_methods`.
inline constexpr std::size_t kHotMethodRows = 10;

struct MethodNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Method name ("capability.operation") to its statistics.
using MethodCallMap =
    std::unordered_map<std::string, MethodCallStats, MethodNameHash, std::equal_to<>>;

// Milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point time);

// Counts one dispatched call of `method` (under its first kMaxTrackedMethodBytes) at the current
// time (the caller holds the map's write lock). False when the method is new and the map is
// full, so the call is not counted.
bool record_method_call(MethodCallMap& map, std::string_view method);
bool record_method_call_at(MethodCallMap& map, std::string_view method, std::uint64_t now_epoch_ms);

// Adds `from` into `into` (the router keeps one map per event loop and merges them to read):
// counts are summed and the later last call kept. A method new to `into` is added only while
// `into` tracks fewer than kMaxTrackedMethods, so the merged map keeps the bound of one map.
void merge_method_calls(MethodCallMap& into, const MethodCallMap& from);

// One pass over the map: entries, sum of call counts, largest and smallest count (both 0 when
// the map is empty).
struct MapStats {
  std::uint64_t entries = 0;
  std::uint64_t total_calls = 0;
  std::uint64_t max_calls = 0;
  std::uint64_t min_calls = 0;
};
MapStats fold_map_stats(const MethodCallMap& map);

// {tracked_methods, total_calls, max_calls_single_method, min_calls_single_method, hot_methods}:
// the four figures over the whole map and the ten most called methods, most called first (equal
// counts in the map's order).
boost::json::object utilization_report(const MethodCallMap& map);

}  // namespace halvex::learned_routing
