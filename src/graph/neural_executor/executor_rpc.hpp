#pragma once

// The node handlers' own JSON-RPC call: one request to one vantle socket, one reply, over the
// zrqn secure channel where the socket and the family call for it. Unlike the graph executor's
// node RPC it opens the connection itself and runs the handshake on that same connection, so
// the request travels as an encrypted frame on the connection the handshake secured.

#include "base/error_chain.hpp"
#include "graph/neural_executor/node_peer.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <string>

namespace halvex::neural_executor {

inline constexpr std::chrono::seconds kExecutorRpcConnectTimeout{5};
// For the reply line, the reply frame's length and then its body.
inline constexpr std::chrono::seconds kExecutorRpcReadTimeout{30};

// Sends `request` to the Unix socket at `socket_path`, which is `peer` (a vantle's, or the run's
// own server's), and returns the peer's reply as the JSON
// value it sent, unchecked: an error reply is a reply, and the caller reads it.
//
// The secure channel is tried when the socket is family-scoped, a family id is configured and a
// security provider socket exists. Cleartext follows only a handshake that failed before the
// request left, and never while zrqn is enforced; a handshake that agreed no encryption goes on
// in plain lines on its own connection. Reply lines and reply frames are taken up to 16 MiB.
// The session keys live for this call only and are wiped however it ends.
//
// Errors (outermost message first, the system or parser error beneath):
//   "ZRQN enforced but security provider unavailable for {path}"   nothing was connected
//   "Connect timeout (5s) to {path}", "Failed to connect to {path}"
//   the handshake's error, zrqn enforced
//   "Reconnect timeout (5s) to {path}", "Failed to reconnect to {path}"   after a failed handshake
//   "encrypt_frame failed for {path}", "Response frame too large from {path}: {n} bytes",
//   "Failed to read response frame from {path}", "decrypt_frame failed for {path}",
//   "Invalid decrypted JSON response from {path}"
//   "Read timeout (30s) from {path}", "Invalid JSON response from {path}" (an empty reply too)
//   a write's or read's system error alone
boost::asio::awaitable<base::Result<boost::json::value>> executor_rpc_call(
    std::string socket_path, types::JsonRpcRequest request, NodePeer peer);

}  // namespace halvex::neural_executor
