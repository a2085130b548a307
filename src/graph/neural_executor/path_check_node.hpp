#pragma once

// The node that asks whether a path exists on this gate. A missing path is an answer, not a
// failure: later nodes and conditions read it from the output.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace halvex::neural_executor {

// Expands the run's variables in the node's "path" and outputs {"exists": ..., "path": the
// expanded path}, logging "📁 Filesystem check: {path} exists={true|false}". The path exists
// when its metadata can be read, symbolic links followed; every file-system error reads as
// false. Fails only when "path" is absent or not text: "filesystem.check_exists requires 'path'
// config". `node` and `context` must outlive the await.
boost::asio::awaitable<base::Result<boost::json::value>> execute_path_check_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context);

}  // namespace halvex::neural_executor
