#pragma once

// What the signal handlers share: the server's graphs directory and family, and the way to run a
// graph on the server's own graph handler. A signal T.N is the graph "signals/T_N.toml" below the
// graphs directory (host/signal_graphs.hpp); firing it runs that graph as "graph.execute" would,
// with the signal's own params attached, so its run is listed like any other of the server.

#include "base/error_chain.hpp"
#include "handlers/family_seams.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace halvex::signal_handlers {

// Runs "graph.execute" with `params` and answers what it answers (a named seam).
using GraphExecution = handlers::GraphRun;

struct SignalHandlers {
  // Absolute: the server resolves it when it is made.
  std::filesystem::path graphs_dir;
  std::string family_id;
  // Bound by the server to its graph handler; empty where there is none.
  GraphExecution execute_graph;
};

// One signal graph file found in the signals directory.
struct SignalGraphEntry {
  std::string name;    // the tier, a dot and the name part: tower.mesh_join
  std::string tier;    // tower
  std::string signal;  // the name part, possibly empty: mesh_join
  std::string graph;   // the file's full path as text, ill-formed UTF-8 shown as U+FFFD

  bool operator==(const SignalGraphEntry&) const = default;
};

// The files of "signals" directly below `graphs_dir` named "{tier}_{name}.toml" (extension
// exactly "toml", a UTF-8 stem whose text before its first "_" is one of the five tiers),
// whatever their type, sorted by name in byte order. An unreadable directory gives none. A
// plain blocking directory listing.
std::vector<SignalGraphEntry> scan_signal_graphs(const std::filesystem::path& graphs_dir);

// {"graph", "name", "signal", "tier"} of each entry, in the entries' order.
boost::json::array signal_rows(std::span<const SignalGraphEntry> entries);

// The document "../config/signal_tools.toml" joined to `graphs_dir` (no normalisation) as JSON:
// tables as objects, NaN and the infinities as null, date-times as
// {"$__toml_private_datetime": text}. Fails with "signal_tools.toml not found at {path}" when
// the path has no metadata, "Failed to read signal_tools.toml" (a directory, no permission, not
// UTF-8) and "Failed to parse signal_tools.toml", each with its cause beneath. Plain blocking
// file reads.
base::Result<boost::json::value> read_signal_tools_document(
    const std::filesystem::path& graphs_dir);

// Params ignored. {"count", "signals": signal_rows, "tiers": the five tiers in order}. Never
// fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_signal_list(
    const SignalHandlers& handlers, boost::json::value params);

// Params ignored. The signal tools document (read_signal_tools_document).
boost::asio::awaitable<base::Result<boost::json::value>> handle_signal_schema(
    const SignalHandlers& handlers, boost::json::value params);

// Fires one signal: params {"signal": "T.N"} or {"tier", "operation" | "signal_name"}, and
// "params" for the graph. Runs the graph "signals/T_N" with the family, an "env" holding only a
// string "remote_gate" of the signal's params, and a "signal_context" {"metrics_namespace",
// "params", "signal", "tier"}; answers {"execution", "graph_id", "signal"}. Checks in this
// order, failing with: "Missing parameters", "signal must be 'tier.name' format, got: {}",
// "Missing 'tier' or 'signal' field", "Missing 'operation' or 'signal_name' field", "Unknown
// signal tier '{}'. Valid: [...]", "Signal graph not found: T.N (expected at {path})" (also for
// a name holding "/", without a look at the file system), then the execution's own failure.
boost::asio::awaitable<base::Result<boost::json::value>> handle_signal_dispatch(
    const SignalHandlers& handlers, boost::json::value params);

}  // namespace halvex::signal_handlers
