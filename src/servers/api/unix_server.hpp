#pragma once

// The HTTP API's front door on a Unix socket. Every connection must open with the two-byte
// kavrel signal (tier 0xEC, 0xED or 0xEE, then a version byte); what follows it is raw
// newline-delimited JSON-RPC when it begins with "{" or "[", HTTP/2 when it is the client
// preface, and HTTP/1.1 otherwise. Unsignalled connections are closed without an answer. The
// socket has no protocol upgrades: a 101 is written and the connection ends.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"
#include "core/serving/connection_bound.hpp"
#include "host/env_settings.hpp"
#include "servers/api/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>

namespace halvex::api {

// Binds `socket_path` (a dead socket left there is replaced; a live server or a file that is not
// a socket is an error), logs the listening banner, calls `on_listening` (when given) and serves
// every connection until the task is cancelled, then removes the socket it bound (only while the
// path still holds that socket). Returns only when the bind fails: "Failed to bind transport
// listener" over the cause.
boost::asio::awaitable<base::Result<void>> serve_api_unix_socket(
    std::filesystem::path socket_path, RouterHandle router,
    std::function<void()> on_listening = {});

// One accepted connection, from its signal to its close, within `limits` on its client: the
// signal and the bytes that say which protocol follows must all come within
// `limits.first_bytes` of the accept. Every outcome is logged. `first_bytes` is told once the
// bytes after the signal have said which protocol follows.
boost::asio::awaitable<void> handle_api_connection(
    core::ipc::IpcStream stream, RouterHandle router,
    core::serving::OpenConnections::FirstBytes first_bytes = {},
    host::ClientWaitLimits limits = {});

}  // namespace halvex::api
