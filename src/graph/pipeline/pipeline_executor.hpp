#pragma once

// A pipeline run: the graph's stages as a chain of concurrent tasks joined by bounded channels.
// The first stage (the source) is triggered once, calls its processor once with JSON null and
// then ends the stream; every later stage hands each data item to its processor and passes the
// result on, and the end of the chain is collected into the run's figures. Errors travel down
// the chain as items and are counted at every stage they pass; `End` winds the chain down from
// the source, a closed channel from the other side.
//
// Every task of a run lives on the event loop that called `run`; the channels and the statistics
// are touched from that loop only, so they need no lock.

#include "base/error_chain.hpp"
#include "graph/graph_documents/deployment_node.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::pipeline {

// What flows on every channel.
struct PipelineItem {
  struct Data {
    boost::json::value value;
  };
  struct Error {
    std::string source;  // the id of the node that failed
    std::string message;
  };
  struct End {};

  std::variant<Data, Error, End> value;

  static PipelineItem data(boost::json::value value) { return {Data{std::move(value)}}; }
  static PipelineItem error(std::string source, std::string message) {
    return {Error{std::move(source), std::move(message)}};
  }
  static PipelineItem end() { return {End{}}; }
};

struct PipelineItemStats {
  std::uint64_t items_processed = 0;      // processor calls that gave Data
  std::uint64_t items_errored = 0;        // processor calls that gave Error, and upstream errors
  std::uint64_t total_processing_ms = 0;  // each call's wall time in whole milliseconds, summed
  double avg_item_ms = 0.0;               // total / items_processed, 0 when nothing was processed

  friend bool operator==(const PipelineItemStats&, const PipelineItemStats&) = default;
};

// Node id -> statistics, in ascending order of the ids (the order of their JSON form).
using PipelineStats = std::map<std::string, PipelineItemStats>;

// {"<node id>": {"avg_item_ms", "items_errored", "items_processed", "total_processing_ms"}}.
boost::json::value to_json_value(const PipelineStats& stats);

// One stage's work on one data item: Data with the node's output, Error with the node's id and a
// message, or End when the node has nothing more to produce. The processor carries whatever
// context it needs; every stage of a run calls the same one.
using NodeProcessor = std::function<boost::asio::awaitable<PipelineItem>(
    const graph_documents::DeploymentGraphNode& node, boost::json::value input)>;

struct PipelineRun {
  std::uint64_t items_in = 0;       // the source's processed + errored; 0 when it left no entry
  std::uint64_t items_out = 0;      // Data items that reached the end of the chain
  std::uint64_t items_dropped = 0;  // Error items that reached the end of the chain
  std::vector<boost::json::value> outputs;  // the Data values, in arrival order
  PipelineStats node_stats;
  std::uint64_t duration_ms = 0;
};

// {"duration_ms", "error": null, "graph_id", "items_dropped", "items_in", "items_out",
// "node_stats", "outputs", "success": true}.
boost::json::value to_json_value(const std::string& graph_id, const PipelineRun& run);

// Why a run with channels of no capacity is refused.
inline constexpr std::string_view kZeroCapacity = "Pipeline channel capacity must be at least 1";

struct PipelineExecutor {
  // Runs the stages `order` (node ids; the first is the source) of `nodes` with channels of
  // `channel_capacity` items. Refused before any task starts: a capacity of 0 ("Pipeline channel
  // capacity must be at least 1") and an id that names no node ("Node not found: {}"). Logs
  // "🔗 Pipeline starting: …" and "🔗 Pipeline complete: …" at info level.
  static boost::asio::awaitable<base::Result<PipelineRun>> run(
      std::string graph_id, std::vector<std::string> order,
      std::vector<graph_documents::DeploymentGraphNode> nodes, std::size_t channel_capacity,
      NodeProcessor processor);
};

}  // namespace halvex::pipeline
