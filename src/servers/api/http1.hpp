#pragma once

// The HTTP/1.1 transport of the API (Beast's parser, with server-sent event streams and, on TCP,
// the WebSocket take-over), serving one accepted connection whose first bytes have already been
// read.
//
// Like the HTTP/2 transport it applies the body limit first: a request whose content-length is
// larger than kApiBodyLimit gets body_limit_response() without the router being called, and the
// connection closes after it. A body that grows past the limit without a content-length reaches
// the router cut, flagged body_too_large.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "host/env_settings.hpp"
#include "servers/api/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvex::api {

// Serves HTTP/1.1 requests on `stream`, `buffered` being the bytes already read from it (they
// come first), one request at a time, keep-alive, until the client closes, an error, or a
// response after which the connection cannot go on. With `allow_upgrade` (TCP) a 101 response
// carrying an upgrade hands the connection over to it; without (the Unix socket) the 101 is
// written and the connection ends. Each request's first byte must come within
// `limits.api_request` of the wait for it (the connection closes quietly otherwise), and all of
// it within that limit again from its first byte; every write must complete within
// `limits.reply_write`. Errors: the I/O or parse failure that ended the connection, a request
// that did not come whole in time, a write that timed out (a client that simply closes or stays
// silent between requests is no error).
boost::asio::awaitable<base::Result<void>> serve_http1(core::ipc::IpcStream stream,
                                                       std::string buffered, RouterHandle router,
                                                       bool allow_upgrade,
                                                       host::ClientWaitLimits limits = {});

}  // namespace halvex::api
