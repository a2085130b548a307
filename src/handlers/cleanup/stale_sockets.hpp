#pragma once

// "cleanup.sockets": removes the socket files that ended vantles left behind. Each "*.sock"
// entry of the socket directories that is a socket itself (links are not followed) is probed
// with a connect bounded by 500 ms: accepted means "active"; refused means nobody will ever
// answer there, so the socket and its regular "<stem>.pid" file are deleted ("removed"). Every
// other outcome (a regular file or a link of that name, a slow listener, no permission) leaves
// the entry alone and in neither list: a vantle that is still starting must not lose its socket.
// The gate's own sockets and another user's (named in a warning, host::SocketScan) are neither
// probed nor listed.

#include "base/error_chain.hpp"
#include "handlers/cleanup/cleanup_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>

namespace halvex::cleanup_handlers {

inline constexpr std::chrono::milliseconds kSocketProbeLimit{500};

// Params: an optional "socket_dir" string, the one directory to scan; without one the socket
// directory candidates. A given directory that does not exist gives empty lists; one that,
// resolved, is not a candidate or below one is refused with "socket_dir '{}' is not inside a
// socket directory of this gate" before anything is touched. Other failures: "No socket
// directory found", "Failed to read socket directory {dir}". Answers {"active": [paths],
// "removed": [paths]} in directory order, then listing order.
boost::asio::awaitable<base::Result<boost::json::value>> handle_cleanup_sockets(
    const CleanupHandlers& handlers, boost::json::value params);

}  // namespace halvex::cleanup_handlers
