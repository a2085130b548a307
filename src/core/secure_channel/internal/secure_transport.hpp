#pragma once

// The send behind AtomicClient::call_secure: on a Unix socket a zrqn handshake always comes
// first (the consumer handshake on strict sockets, else the client handshake through the security
// vantle); with agreed session keys the request and the response travel as one encrypted frame
// each, otherwise as plain lines on the same connection. Other endpoints are sent exactly as
// atomic_transport_send sends them.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "core/secure_channel/session_frames.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/asio/awaitable.hpp>

namespace halvex::core::secure_channel {

boost::asio::awaitable<base::Result<types::JsonRpcResponse>> atomic_transport_send_secure(
    types::TransportEndpoint endpoint, types::JsonRpcRequest request);

// The encrypted exchange on a connection whose handshake agreed `keys`: the request sealed under
// client_to_server, the response opened under server_to_client.
boost::asio::awaitable<base::Result<types::JsonRpcResponse>> encrypted_frame_exchange(
    ipc::IpcStream stream, SessionKeys keys, types::JsonRpcRequest request);

}  // namespace halvex::core::secure_channel
