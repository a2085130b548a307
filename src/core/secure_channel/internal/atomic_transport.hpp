#pragma once

// The sends behind the atomic client. Each opens a connection of its own, carries exactly one
// request and one response, and closes the connection; none sets a time limit of its own (the
// client bounds the whole send). The response is handed back as read: its id and error member are
// the caller's to judge.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/zrqn_error.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvex::core::secure_channel {

// HTTP endpoints get one POST /jsonrpc; every other endpoint one request line and one response
// line. A Unix socket that the zrqn configuration marks as strict runs the consumer handshake
// first (connect bounded by 30 s).
//   "Failed to connect to {endpoint}"                 over the connect error
//   "ZRQN consumer handshake failed for {path}"        over the ZrqnError (strict sockets; see
//                                                      handshake_failure)
//   and the failures of atomic_rpc_exchange / http_jsonrpc_exchange.
boost::asio::awaitable<base::Result<types::JsonRpcResponse>> atomic_transport_send(
    types::TransportEndpoint endpoint, types::JsonRpcRequest request);

// A handshake's failure as a send reports it: `label` ("ZRQN handshake failed for {path}") over
// `cause`, the handshake's error as the send words it. A handshake that ran out of time says so in
// one line, "{label}: ZRQN handshake timed out": a caller that shows a connection failure by its
// first line only would otherwise hide that the peer or the security vantle never answered.
base::ErrorChain handshake_failure(std::string label, const ZrqnError& error,
                                   base::ErrorChain cause);

// One newline-delimited exchange on an open connection, which is closed when it ends.
//   "Failed to serialize JSON-RPC request", the bare I/O error of a failed write,
//   "Failed to read JSON-RPC response", "Failed to parse JSON-RPC response".
boost::asio::awaitable<base::Result<types::JsonRpcResponse>> atomic_rpc_exchange(
    ipc::IpcStream stream, types::JsonRpcRequest request);

// The most of an HTTP response held in memory: a body may be as large as a JSON-RPC line, and
// the status line and headers get room beside it.
inline constexpr std::size_t kMaxHttpResponseBytes = 16 * 1024 * 1024 + 64 * 1024;

// One HTTP/1.1 POST /jsonrpc with "Connection: close" to `endpoint`, an HTTP one (its host and
// port, as the user's word or not as the endpoint is); the body after the first blank line up to
// the end of the stream is the response, whatever the status. Only the end of the stream ends a
// response: one that a read error cuts short, or that grows past `max_response_bytes`, fails.
//   "Failed to connect to HTTP endpoint: {host}:{port}",
//   "Failed to read HTTP response" (over the read's error, "HTTP response larger than {max} bytes"
//   or "stream did not contain valid UTF-8"),
//   "Malformed HTTP response: no body separator",
//   "Failed to parse JSON-RPC response from HTTP body: {first 200 bytes}".
boost::asio::awaitable<base::Result<types::JsonRpcResponse>> http_jsonrpc_exchange(
    types::TransportEndpoint endpoint, types::JsonRpcRequest request,
    std::size_t max_response_bytes = kMaxHttpResponseBytes);

}  // namespace halvex::core::secure_channel
