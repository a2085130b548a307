#pragma once

// `halvex wendrake`: version control over the provenance vantles (turvex, zelphin, quenmar)
// through the Neural API. Commit, branch, merge and diff each have one deployment graph run by
// the server ("graph.execute"); status asks the server for a health check of each provenance
// vantle and of the security and storage vantles. Every report line is a log event of the
// target halvex::modes::wendrake; nothing is written to disk.

#include "base/error_chain.hpp"
#include "cli/command_tree.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::cli {

// How long a Neural API call waits for its answer line once the request is written: a server
// that accepts and never answers must not hold the command for ever.
inline constexpr std::chrono::seconds kNeuralApiAnswerLimit{60};

// One JSON-RPC round trip with the Neural API on a fresh connection: the connection signal
// 0xEC 0x01, the request as one compact line (params written as the caller built them), then
// one answer line of at most 16 MiB, returned parsed and unjudged: an "error" member is a value
// for the caller to read. When the secure channel is enforced the server takes nothing else, so
// the request then goes through the zrqn handshake (sealed when keys were agreed). Errors:
//   "Failed to connect to Neural API at {path}"   over the system error
//   the I/O error alone                           a write failed
//   the serialization error alone                 a text of the request is not UTF-8
//   "Timeout waiting for Neural API response"     no whole answer line in time
//   "Failed to read Neural API response"          over the read error (not UTF-8, too long)
//   "Failed to parse Neural API response"         over the parse error (an empty line too)
//   "ZRQN handshake failed for {path}"            under enforcement only
// The sending direction is shut down and the connection closed whatever the outcome.
// `named_by_user` when the user named the socket (--socket): then whoever listens there is used;
// else only a listener of this user or root (types::TransportEndpoint::named_by_user).
boost::asio::awaitable<base::Result<boost::json::value>> call_neural_api(
    std::filesystem::path socket, types::JsonRpcRequest request, bool named_by_user = false);

// The same with another answer limit.
boost::asio::awaitable<base::Result<boost::json::value>> call_neural_api_within(
    std::filesystem::path socket, types::JsonRpcRequest request, std::chrono::seconds limit,
    bool named_by_user = false);

// What a graph action hands to run_wendrake_graph.
struct WendrakeGraphRun {
  std::string graph_id;
  boost::json::value params;  // an object of text members built from the options
  std::optional<std::string> family_id;
  std::optional<std::filesystem::path> socket;
  bool dry_run = false;
};

// The run of a commit, branch, merge or diff action; none for status.
std::optional<WendrakeGraphRun> wendrake_graph_run(const WendrakeCommands& action);

// The vantles a status run probes, in order: the provenance trio, then the default providers of
// "crypto" and "storage", with ferrox and corlath standing in where there is none.
std::vector<std::string> wendrake_status_targets();

// The health probe of `target`: "capability.call" {"capability":"health","operation":"check",
// "target":...}, its id the next from the process-wide counter.
types::JsonRpcRequest wendrake_status_probe(std::string_view target);

// The status line of one probe: "  {vantle}: unavailable" when the call failed, "healthy" for an
// object with "result" (null too), else "unhealthy ({detail})", the detail being the "error"
// member as compact JSON, or "unknown".
std::string wendrake_status_line(std::string_view vantle,
                                 const base::Result<boost::json::value>& answer);

// One report line with its level.
struct WendrakeReportLine {
  bool error = false;  // logged at error level, else at info
  std::string text;
  bool operator==(const WendrakeReportLine&) const = default;
};

// What an answer to "graph.execute" makes of the run: the lines to log and, when it failed, the
// error it ends with. "result" (whatever its value, and also beside "error") is success; else
// "error" fails with "Wendrake {graph} failed: {error as compact JSON}"; any other answer fails
// with "Wendrake {graph} failed: unexpected response", since a graph that was not run must not
// pass for one that was.
struct WendrakeGraphReport {
  std::vector<WendrakeReportLine> lines;
  std::optional<std::string> failure;
};
WendrakeGraphReport wendrake_graph_report(std::string_view graph_id,
                                          const boost::json::value& answer);

// Runs one graph: the family (given, else discovered) and the socket (given, else
// "neural-api-{family}.sock" in the runtime directory), a three-line header, "FAMILY_ID" set in
// an object params, then either the two dry-run lines (no request, no id drawn, no connection)
// or one "graph.execute" {"graph_id", "params"} through call_neural_api, reported as
// wendrake_graph_report says. A call error ends the run unchanged.
boost::asio::awaitable<base::Result<void>> run_wendrake_graph(WendrakeGraphRun run);

// The `wendrake` subcommand. Status never fails: each probe that cannot be made is reported
// "unavailable" and the next one follows.
boost::asio::awaitable<base::Result<void>> run_wendrake(WendrakeCommands action);

}  // namespace halvex::cli
