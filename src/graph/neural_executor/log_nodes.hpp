#pragma once

// The nodes that let a deployment graph speak: a log node writes one message into halvex's log
// at the level of its kind, a report node counts how the run's nodes have ended so far. Neither
// contacts a vantle and neither fails; the error side of the result is there only so that they
// take the same place as every other node handler.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace halvex::neural_executor {

enum class LogNodeLevel { Info, Warn, Error };

// The level of a log kind: "log.info", "log.warn", "log.error"; none for any other text.
std::optional<LogNodeLevel> log_node_level(std::string_view kind);

// Logs the node's "message" ("(no message)" when absent or not text) with the run's variables
// expanded, as "📝 {}" (info), "⚠️  {}" (warn) or "❌ {}" (error), and outputs
// {"level": "info"|"warn"|"error", "message": the expanded text}. The values of run variables
// whose names mark a secret show as "***" in both the line and the output.
base::Result<boost::json::value> execute_log_node(const neural_graph::GraphNode& node,
                                                  const ExecutionContext& context,
                                                  LogNodeLevel level);

// Counts the run's node statuses from one snapshot, logs "📊 {title}: {completed} completed,
// {failed} failed" and outputs {"completed", "failed", "success", "title", "total"}. The title
// is the node's "title", else "Deployment Report". `total` counts every node that has a status,
// the report node itself (running) included; success holds while nothing has Failed.
base::Result<boost::json::value> execute_report_node(const neural_graph::GraphNode& node,
                                                     const ExecutionContext& context);

}  // namespace halvex::neural_executor
