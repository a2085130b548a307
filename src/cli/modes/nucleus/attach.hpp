#pragma once

// `nucleus attach`: has a VEZERAR that already runs on this gate execute a cell's deploy graph.
// The graph runs inside the VEZERAR; this command checks that the VEZERAR answers, asks for the
// execution by the graph's id and reports the answer, all as log lines of its own target.

#include "base/error_chain.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace halvex::cli {

// Reads the cell graph, finds the Neural API socket (the one given, else the family's), calls
// "composition.health" and then, unless `dry_run`, "graph.execute" with
// {"graph_id": id, "params": {"FAMILY_ID": family}}. Errors:
//   the cell graph reader's errors
//   "Neural API socket not found — is the VEZERAR running?"
//   "Cannot attach cell — VEZERAR is not responding. Start it with `halvex nucleus start` first."
//   "graph.execute RPC failed — cell attachment aborted" (the call's error beneath)
//   "Cell graph '{id}' execution failed: {error member as compact JSON}"
boost::asio::awaitable<base::Result<void>> run_nucleus_attach(
    std::filesystem::path cell_graph, std::optional<std::filesystem::path> socket,
    std::optional<std::string> family_id, bool dry_run);

}  // namespace halvex::cli
