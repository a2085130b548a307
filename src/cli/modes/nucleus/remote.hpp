#pragma once

// The nucleus client commands (stop, status, deploy, undeploy), which act on a running VEZERAR as
// plain clients of its Neural API: one JSON-RPC exchange per command, judged by whether the reply
// carries a "result". Also the exchange itself and the reader of the status reply.

#include "base/error_chain.hpp"
#include "cli/modes/nucleus/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace halvex::cli {

// The longest a client command waits for its one exchange, connect included: a VEZERAR that
// accepts and never answers, or has no room for the connection, must not keep the command waiting
// for ever. HALVEX_NEURAL_API_CALL_LIMIT_MS may set less (host::peer_wait_limits_from_env).
inline constexpr std::chrono::seconds kNucleusRemoteTimeout{60};

// One connection, one request line, one reply line (at most 16 MiB), then the connection is
// closed. The params' object members are sent in ascending order of their names. The reply is
// returned whole, whatever its shape, unless it is an object with an "error" member. Errors:
//   "Neural API socket not found at {path}"    connecting failed (the system error beneath)
//   the system error alone                    writing or reading failed, or the reply is not
//                                             UTF-8 or too long
//   "Invalid JSON-RPC response"               the reply is empty or not one JSON value
//   "JSON-RPC error: {error as compact JSON}"  the reply carries "error" (null included)
//   "No reply from the Neural API at {path} within 60s"  (the limit in whole seconds, else in ms)
//   "ZRQN handshake failed for {path}"        (only when the secure channel is enforced)
// When the secure channel is enforced the server takes nothing else, so the connection then
// opens with the connection signal and the zrqn handshake, and with agreed keys the request and
// the reply travel as one sealed frame each. `named_by_user` when the user named the socket
// (--socket): then whoever listens there is used; else only a listener of this user or root
// (types::TransportEndpoint::named_by_user).
boost::asio::awaitable<base::Result<boost::json::value>> nucleus_remote_rpc(
    std::filesystem::path socket, std::string method, boost::json::value params,
    bool named_by_user = false);

// The same exchange with another limit on the whole of it.
boost::asio::awaitable<base::Result<boost::json::value>> nucleus_remote_exchange(
    std::filesystem::path socket, std::string method, boost::json::value params,
    std::chrono::milliseconds limit, bool named_by_user = false);

// One call on a Neural API at `socket` for a client that wants the reply's "result": through the
// atomic client within `limit`, unless the secure channel is enforced; the server then takes only
// connections that open with the connection signal and the zrqn handshake, so the call goes
// through nucleus_remote_exchange with the same limit. Errors: the atomic client's message, or
// the exchange's errors and "missing result in response from {path}".
boost::asio::awaitable<base::Result<boost::json::value>> call_neural_api_for_result(
    std::filesystem::path socket, std::string method, boost::json::value params,
    std::chrono::seconds limit, bool named_by_user = false);

// The summary of a "lifecycle.status" result: the names of the "vantles" elements that carry a
// string "name"; "count" when it is a non-negative integer, else the number of names; "healthy"
// when it is a non-negative integer, else 0.
NucleusStatusSummary parse_nucleus_status_reply(const boost::json::value& result);

// The "name" member when `value` is an object whose "name" is a string; borrowed from `value`.
std::optional<std::string_view> json_name_field(const boost::json::value& value);

// The commands. Each finds its target with find_family_neural_api_socket (the given socket and
// family, else the discovered ones), logs what it is about to do (halvex::modes::nucleus::remote),
// sends its one request and returns the exchange's error unchanged. A reply without "result"
// (null counts as present) fails with the command's own message:
//   stop      "lifecycle.shutdown_all" {}          "VEZERAR stop failed: unexpected response"
//   status    "lifecycle.status" {}                "lifecycle.status response missing result"
//   deploy    "graph.execute" {graph_id, params: {family_id, mode, node_id}}
//                                                  "VEZERAR deploy failed: unexpected response"
//   undeploy  "lifecycle.apoptosis" {name}         "VEZERAR undeploy failed: unexpected response"
boost::asio::awaitable<base::Result<void>> run_nucleus_stop(
    std::optional<std::filesystem::path> socket, std::optional<std::string> family_id);

// Writes the summary's debug form, one line, on `out` (standard output), not in the log.
boost::asio::awaitable<base::Result<void>> run_nucleus_status(
    std::optional<std::filesystem::path> socket, std::optional<std::string> family_id,
    std::ostream* out);

// The spore file and its manifest are checked before any lookup, log line or connection:
// "Spore file not found: {path}", "Cannot read spore file: {path}" (the read error beneath), then
// the manifest validator's errors.
boost::asio::awaitable<base::Result<void>> run_nucleus_deploy(
    std::filesystem::path spore_file, std::optional<std::filesystem::path> socket,
    std::optional<std::string> family_id);

// Without a vantle name: "Vantle name required for undeploy", before anything else. An empty
// name is sent as it is.
boost::asio::awaitable<base::Result<void>> run_nucleus_undeploy(
    std::optional<std::string> vantle, std::optional<std::filesystem::path> socket,
    std::optional<std::string> family_id);

}  // namespace halvex::cli
