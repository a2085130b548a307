#pragma once

// The HTTP/2 transport of the API (nghttp2), serving one accepted connection whose first bytes
// have already been read.
//
// Like the HTTP/1.1 transport it applies the body limit first: a request whose content-length is
// larger than kApiBodyLimit gets body_limit_response() without the router being called, and the
// stream is answered and reset. A body that grows past the limit without a content-length
// reaches the router cut, flagged body_too_large.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "host/env_settings.hpp"
#include "servers/api/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace halvex::api {

// Serves HTTP/2 on `stream`, `buffered` being the bytes already read from it (starting with the
// client preface), streams answered concurrently, until the client closes or an error. While no
// request is being answered, the client's next request must have come whole within
// `limits.api_request` of the connection's start, the last request that came or the last answer
// that ended (a GOAWAY ends the connection otherwise); its other frames, pings included, do not
// extend it, and a request begun beside an answer is refused when it has not come whole in that
// limit. Every write must complete within `limits.reply_write`, and a client that gives an
// answer's body no room for as long has the connection closed too.
boost::asio::awaitable<base::Result<void>> serve_http2(core::ipc::IpcStream stream,
                                                       std::string buffered, RouterHandle router,
                                                       host::ClientWaitLimits limits = {});

}  // namespace halvex::api
