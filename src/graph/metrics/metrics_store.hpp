#pragma once

// The execution metrics store: a durable history of graph runs and node runs in one LMDB file
// (one file beside its "-lock" file, not a directory), table "metrics", text keys and compact JSON
// values. Graph runs are filed under "exec:{graph}:{unix ms}", node runs under
// "node_exec:{graph}:{node}:{phase start unix ms}:{unix ms}"; a node's summary is read back by a
// range scan over its prefix, so it never walks the whole table.
//
// Any client can have graphs run, so what is kept is bounded: each graph and each node keeps its
// newest runs as records (MetricsBounds::kept_runs), and a node's older runs live on only in its
// summary (their count, successes and total duration), so that the figures read back are those of
// every run; at most MetricsBounds::owners graphs and nodes are kept, the one recorded least
// recently giving way with all it holds. The summaries and that order are kept in a second table,
// "metrics_kept", which a reader of "metrics" alone never sees; a file written before it existed
// is read as it is, and a graph or node of it is counted in when next recorded.
//
// A handle is shared: copies refer to one open file, which is closed and unlocked when the last
// copy goes. The file is locked exclusively while open, so a second open of the same file fails
// at once, in this process too (LMDB must never open one file twice in a process). Operations
// block the calling thread for their file work; every record is its own durable commit. The map
// grows when it is full.

#include "base/error_chain.hpp"
#include "base/utc_time.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::metrics {

// The store file's name in the data directory.
inline constexpr std::string_view kMetricsFileName = "neural_api_metrics.redb";
// The table of the records.
inline constexpr std::string_view kMetricsTable = "metrics";
// The table of what keeps the records bounded: each graph's and node's place in the order of
// recording, its count of records and a node's summary of the runs no longer kept as records.
inline constexpr std::string_view kMetricsKeptTable = "metrics_kept";

// The bounds of what a store keeps. At the defaults the file holds at most 2,048 * 18 rows (16
// records, an owner's row and its place in the order), each of at most 511 key bytes (the file's
// bound) and about as many value bytes: about 40 MB on disk; names of ordinary length take a tenth
// of that. Nothing of it is kept in memory.
struct MetricsBounds {
  // Graphs and nodes together.
  std::size_t owners = 2'048;
  // Run records kept of each graph and node.
  std::size_t kept_runs = 16;
};

// One node run as stored; members in this order in the JSON value, and in the array form.
struct NodeExecutionRecord {
  std::string graph_name;
  std::string node_id;
  std::uint64_t duration_ms = 0;
  bool success = false;
  base::UtcTime executed_at{};

  friend bool operator==(const NodeExecutionRecord&, const NodeExecutionRecord&) = default;
};

// Compact JSON, members in declaration order, `executed_at` as RFC 3339 in UTC ending in "Z".
std::string write_node_record(const NodeExecutionRecord& record);
// One JSON object (or an array of the five values in field order) and nothing but white space
// around it. Every member is required; a repeated member, a wrong type, an integer out of range
// or an `executed_at` that is not RFC 3339 (any offset, converted to UTC) is refused; other
// members are passed over.
base::Result<NodeExecutionRecord> read_node_record(std::string_view text);

// The summary of the stored runs of one node of one graph.
struct NodeStats {
  std::string node_id;
  std::uint64_t sample_count = 0;  // at least 1
  std::uint64_t success_count = 0;
  double avg_duration_ms = 0.0;
  double success_rate = 0.0;

  friend bool operator==(const NodeStats&, const NodeStats&) = default;
};

// The outcome of a graph run as far as the store reads it.
struct ExecutionOutcome {
  bool success = true;
  // Written as compact JSON text into the record's "metadata" member ("{}" when empty).
  boost::json::object metadata;
};

class MetricsStore {
 public:
  // Opens or creates the store file at `path` (its directory is not created), locks it and
  // makes sure the table exists. Fails with "Failed to open metrics database" (also when the file
  // is held by another handle, in any process), "Failed to initialize metrics database",
  // "Failed to create metrics table" or "Failed to commit initialization", the cause beneath.
  static base::Result<MetricsStore> open(const std::filesystem::path& path);
  // The same with the LMDB map starting at `map_bytes` instead of LMDB's default, so that tests
  // can see the map grow.
  static base::Result<MetricsStore> open(const std::filesystem::path& path, std::size_t map_bytes);
  // The same with other bounds, so that tests can reach them.
  static base::Result<MetricsStore> open(const std::filesystem::path& path, std::size_t map_bytes,
                                         MetricsBounds bounds);

  // Files one graph run under "exec:{graph_name}:{id}", `id` the clock in whole milliseconds.
  // Two runs of one graph within one millisecond share the key; the later one stays.
  base::Result<void> record_execution(std::string_view graph_name, const ExecutionOutcome& outcome,
                                      std::uint64_t duration_ms) const;

  // Files one node run under "node_exec:{graph_name}:{node_id}:{phase_started_at_ms}:{now ms}".
  base::Result<void> record_node_execution(std::string_view graph_name, std::string_view node_id,
                                           std::int64_t phase_started_at_ms,
                                           std::uint64_t duration_ms, bool success) const;

  // The summary of every stored run of `node_id` in `graph_name` (names compared byte for byte
  // after decoding, so "a:b"/"c" and "a"/"b:c", which share a prefix, stay apart), the runs only
  // its summary holds included; none when there is no such run. One undecodable record under the
  // prefix fails the whole call.
  base::Result<std::optional<NodeStats>> node_stats(std::string_view graph_name,
                                                    std::string_view node_id) const;

  // The same with the clock given, for the writers above.
  base::Result<void> record_execution_at(std::string_view graph_name,
                                         const ExecutionOutcome& outcome, std::uint64_t duration_ms,
                                         base::UtcTime id_time, base::UtcTime executed_at) const;
  base::Result<void> record_node_execution_at(std::string_view graph_name, std::string_view node_id,
                                              std::int64_t phase_started_at_ms,
                                              std::uint64_t duration_ms, bool success,
                                              base::UtcTime now) const;

 private:
  struct File;
  explicit MetricsStore(std::shared_ptr<File> file) : file_(std::move(file)) {}
  std::shared_ptr<File> file_;
};

// Milliseconds since the Unix epoch, rounded toward the past.
std::int64_t unix_millis(base::UtcTime time);

}  // namespace halvex::metrics
