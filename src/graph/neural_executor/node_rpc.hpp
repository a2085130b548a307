#pragma once

// The graph executor's one-shot JSON-RPC call to a vantle socket (or the Neural API socket):
// one request, the whole reply object back. Family-scoped sockets are tried over the zrqn secure
// channel first when a security provider is around; everything else, and a secure attempt whose
// request never left this process while zrqn is not enforced, goes as one plain line exchange on
// a fresh connection.

#include "base/error_chain.hpp"
#include "graph/neural_executor/node_peer.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace halvex::neural_executor {

// The bound on each attempt of a node RPC when the caller sets none of its own.
inline constexpr std::chrono::seconds kNodeRpcTimeout{30};

// Sends `request` to the Unix socket at `socket_path`, which is `peer` (a vantle's, or the run's
// own server's), and returns the reply as a JSON object:
// "jsonrpc", "result" and/or "error" as the peer sent them ("result": null included, which is a
// result), "id". An error reply is a reply, not a failure, on either channel (over the secure
// channel the error's "data" does not survive); on the plain one an error member that is no
// readable error object comes back as it was sent. Over the secure channel the reply carries the
// request's id, the one on the wire being the client's own.
//
// `limit` bounds the secure attempt and the plain exchange each; callers that need a tighter
// bound on the whole call set it around the call. Reply lines longer than 16 MiB are refused.
//
// Errors (outermost message first):
//   "ZRQN enforced but security provider unavailable for {path}"     nothing was sent
//   the secure call's error                   the secure attempt failed after its request may
//                                             have left, or zrqn is enforced
//   "JSON-RPC to {path}" over "Failed to connect to unix://{path}" over the system error
//   "JSON-RPC to {path}" over "Failed to read JSON-RPC response"     (also past 16 MiB)
//   "JSON-RPC to {path}" over "Failed to parse JSON-RPC response"    (also no answer at all)
//   "JSON-RPC to {path}" over "No response from unix://{path} within {limit}"
boost::asio::awaitable<base::Result<boost::json::value>> call_node_rpc(
    std::string socket_path, types::JsonRpcRequest request, NodePeer peer,
    std::chrono::nanoseconds limit = kNodeRpcTimeout);

// The failure of a call_node_rpc reply from `socket_path` that carries neither a result nor an
// error (a null result is a result): "Empty JSON-RPC response from unix://{path}"
// (core::ipc::empty_response_error). None for any other reply. A node that reads such a reply
// fails, or logs that the call failed, instead of reporting a call that may not have run.
std::optional<base::ErrorChain> empty_reply_failure(const boost::json::value& reply,
                                                    const std::string& socket_path);

}  // namespace halvex::neural_executor
