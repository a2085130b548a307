#pragma once

// The TCP server of the `api` mode, which hands each connection to the HTTP/1.1 or the HTTP/2
// transport by its first bytes.

#include "base/error_chain.hpp"
#include "servers/api/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace halvex::api {

// The `api` mode's TCP server: binds `address` ("Failed to bind TCP on {address}" when it
// cannot), logs INFO "API TCP listener bound: {address}" and serves every connection on a task
// of its own, HTTP/2 when its first bytes are the client preface, else HTTP/1.1 with WebSocket
// take-over. Connections are bounded and must send their first bytes within 30 s. Returns only
// on failure; a serving failure carries the context "API TCP server error".
boost::asio::awaitable<base::Result<void>> serve_api_tcp(boost::asio::ip::tcp::endpoint address,
                                                         RouterHandle router);

}  // namespace halvex::api
