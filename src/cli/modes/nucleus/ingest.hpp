#pragma once

// `nucleus ingest` and `nucleus emit`: the two commands that move a pseudoSpore between this
// machine and a running VEZERAR, and the one-request exchange with its Neural API that both use.
// Everything they report goes to the log under their own target; nothing to standard output.

#include "base/error_chain.hpp"
#include "cli/command_tree.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace halvex::cli {

// The longest the exchange waits, from before its connect to the reply line: a Neural API that
// accepts the connection and never answers, or has no room for it, must not hold a command for
// ever.
inline constexpr std::chrono::seconds kNucleusIngestReplyLimit{60};

// The limit the commands give each call: kNucleusIngestReplyLimit, or less when
// HALVEX_NEURAL_API_CALL_LIMIT_MS says so (host::peer_wait_limits_from_env).
std::chrono::milliseconds nucleus_reply_limit();

// One connection, one request, one reply line. On the wire: 0xEC 0x01, the request's compact
// JSON text, "\n", then the sending direction is shut down so that the server sees the end of
// the stream. The reply is the first line (or everything up to the end of the stream when no
// newline comes), at most 16 MiB, trimmed and parsed as one JSON value, which is returned whole
// whatever it holds, a JSON-RPC error included. Errors:
//   "Failed to connect to Neural API at {path}"  (the system error beneath)
//   the I/O error alone                         writing, shutting down or reading failed, or the
//                                               line is not UTF-8 or too long
//   "Invalid JSON-RPC response"                 the line is empty or not one JSON value (the
//                                               parser's error beneath)
//   "Timeout waiting for Neural API response"   nothing complete within `reply_limit`, which
//                                               counts from before the connect
//   "ZRQN handshake failed for {path}"          only when the secure channel is enforced
// When the secure channel is enforced the server takes nothing else, so the connection then opens
// with the signal and the zrqn handshake, and the request and reply travel sealed once keys are
// agreed. The limit then covers the handshake as well; it always covers the connect and the
// write, so that a server that reads nothing holds the call no longer than one that never
// answers.
// `named_by_user` when the user named the socket (--socket): then whoever listens there is used;
// else only a listener of this user or root (types::TransportEndpoint::named_by_user).
boost::asio::awaitable<base::Result<boost::json::value>> nucleus_ingest_rpc_call(
    std::filesystem::path socket, types::JsonRpcRequest request,
    std::chrono::nanoseconds reply_limit = kNucleusIngestReplyLimit, bool named_by_user = false);

// `halvex nucleus ingest DIR`: loads and checks the pseudoSpore, then (unless a dry run) sends
// "signal.dispatch" for "nest.ingest_spore" with the pseudoSpore's envelope, whose "source_dir"
// is made absolute because the VEZERAR does not share the user's working directory. A reply with
// "result" leaves receipts/nucleus_ingest.toml in DIR. Errors: the loader's, the exchange's,
// "VEZERAR ingest failed: {error as compact JSON}" for a reply with "error" and no "result",
// "VEZERAR ingest failed: unexpected response" for a reply with neither, and the receipt
// writer's.
boost::asio::awaitable<base::Result<void>> run_nucleus_ingest(NucleusIngestArgs args);

// An error of the file system as the commands report it: the system's own message, its code
// kept for callers.
base::ErrorChain file_system_error(std::error_code error);

}  // namespace halvex::cli
