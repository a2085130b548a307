#pragma once

// The HTTP transports of the API: HTTP/1.1 (Beast's parser, with server-sent event streams and,
// on TCP, the WebSocket take-over) and HTTP/2 (nghttp2), each serving one accepted connection
// whose first bytes have already been read, and the TCP server of the `api` mode.
//
// Both transports apply the body limit first: a request whose content-length is larger than
// kApiBodyLimit gets body_limit_response() without the router being called, and the connection
// closes after it (HTTP/2: the stream is answered and reset). A body that grows past the limit
// without a content-length reaches the router cut, flagged body_too_large.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "servers/api/first_bytes.hpp"
#include "servers/api/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace halvex::api {

// Serves HTTP/1.1 requests on `stream`, `buffered` being the bytes already read from it (they
// come first), one request at a time, keep-alive, until the client closes, an error, or a
// response after which the connection cannot go on. With `allow_upgrade` (TCP) a 101 response
// carrying an upgrade hands the connection over to it; without (the Unix socket) the 101 is
// written and the connection ends. Errors: the I/O or parse failure that ended the connection
// (a client that simply closes between requests is no error).
boost::asio::awaitable<base::Result<void>> serve_http1(core::ipc::IpcStream stream,
                                                       std::string buffered, RouterHandle router,
                                                       bool allow_upgrade);

// Serves HTTP/2 on `stream`, `buffered` being the bytes already read from it (starting with the
// client preface), streams answered concurrently, until the client closes or an error.
boost::asio::awaitable<base::Result<void>> serve_http2(core::ipc::IpcStream stream,
                                                       std::string buffered, RouterHandle router);

// The `api` mode's TCP server: binds `address` ("Failed to bind TCP on {address}" when it
// cannot), logs INFO "API TCP listener bound: {address}" and serves every connection on a task
// of its own, HTTP/2 when its first bytes are the client preface, else HTTP/1.1 with WebSocket
// take-over. Connections are bounded and must send their first bytes within 30 s. Returns only
// on failure; a serving failure carries the context "API TCP server error".
boost::asio::awaitable<base::Result<void>> serve_api_tcp(boost::asio::ip::tcp::endpoint address,
                                                         RouterHandle router);

}  // namespace halvex::api
