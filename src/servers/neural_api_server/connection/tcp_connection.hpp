#pragma once

// One connection accepted on the Neural API's TCP listener. It reads the connection signal and
// the mito-tag as a Unix connection does and then speaks newline-delimited JSON-RPC. There is no
// protocol negotiation on TCP; a signalled connection runs the zrqn step only while zrqn is
// enforced, so that the signal never lets a client past the handshake.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "core/method_gate/gate.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace halvex::neural_api_server {

// Loopback for 127.0.0.0/8, ::1 and the IPv4-mapped forms of 127.0.0.0/8; Remote for the rest.
core::method_gate::CallerOrigin origin_of_peer(const boost::asio::ip::address& address);

// "127.0.0.1:4000", "[::1]:4000".
std::string peer_text(const boost::asio::ip::tcp::endpoint& peer);

// True when a signalled TCP connection must complete the zrqn handshake: the server was not
// started zrqn-optional and zrqn is enforced (a family id configured, HALVEX_ZRQN_ENFORCE not
// "false" or "0").
bool tcp_enforces_zrqn(const NeuralApiServer& server);

// Serves one TCP connection from `peer` to its end; an error is what ended it.
boost::asio::awaitable<base::Result<void>> run_tcp_connection(ServerHandle server,
                                                              core::ipc::IpcStream stream,
                                                              boost::asio::ip::tcp::endpoint peer);

// The body of one TCP connection task: run_tcp_connection, its error logged as
// "TCP connection error from {peer}: {error}".
boost::asio::awaitable<void> serve_tcp_connection(ServerHandle server, core::ipc::IpcStream stream,
                                                  boost::asio::ip::tcp::endpoint peer);

}  // namespace halvex::neural_api_server
