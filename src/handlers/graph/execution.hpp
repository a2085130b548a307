#pragma once

// Running a graph through the Neural API and following the run. "graph.execute" loads the graph
// by id (or from the file the request names), records the translations its nodes imply, creates
// the execution record and starts the run as a task of its own, answering at once with the
// execution id; "graph.status" reads the record (or the state of a continuous session of that
// id). A request another gate sends for one of its nodes ("cross_gate_…" with the node under
// "nodes") runs that node here, within the request, and answers the node's output.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_graph/graph.hpp"
#include "handlers/graph/graph_handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::graph_handlers {

// Params {"graph_id", "graph_path"?, "family_id"?, "env"?, "signal_context"?}. The graph is the
// file at graph_path when the request names one (named_graph_path), else the id's file in the
// server's graph directories. Answers {"execution_id", "graph_id", "started_at"} before the run
// ends; a continuous or pipeline graph is handed to its own method. Fails with "Missing
// parameters", "Missing graph_id", "graph_path must be an absolute path", "Graph '{}' not found
// in nucleus ({}) or runtime ({})", "Failed to load graph from: {}", the translation registry's
// refusal when its translations would take it past its bound, or, when the registry holds
// kMaxExecutions runs none of which has finished, "Too many graph executions running".
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_execute(
    const GraphHandler& handler, boost::json::value params);

// Params {"execution_id"}. Answers the execution record, or the continuous session of that id;
// fails with "Missing parameters", "Missing execution_id" or "Execution not found: {}".
boost::asio::awaitable<base::Result<boost::json::value>> handle_graph_status(
    const GraphHandler& handler, boost::json::value params);

using StringMap = std::map<std::string, std::string>;

// The environment of a run: FAMILY_ID, UID, SOCKET_DIR and JWT_SECRET, then the graph's own
// entries where absent, then the request's entries (replacing), then the signal context's
// entries where absent.
StringMap build_execution_env(const std::string& family_id, const StringMap& graph_env,
                              const StringMap& request_env, const StringMap& signal_params);

// Capability name -> provider, from the "domains" tables of the registry file at `path`; domains
// in key order, so a capability several domains list gets the provider of the last. A provider
// that is missing, empty or "*" contributes nothing. An unreadable or invalid file gives an
// empty map and a warning.
StringMap load_capability_provider_map(const std::string& path);

// Inserts `status`, cut to what a record keeps (keep_recorded_share), under its id, replacing a
// record of the same id. A new id in a full registry first drops the oldest finished record;
// with none finished nothing is inserted and the error is "Too many graph executions running".
base::Result<void> insert_execution(ExecutionRegistry& executions, ExecutionStatus status);

// The next start-order number for an execution record (ExecutionStatus::sequence).
std::uint64_t next_execution_sequence();

}  // namespace halvex::graph_handlers
