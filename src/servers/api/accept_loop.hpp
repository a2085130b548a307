#pragma once

// The accept loop that both API listeners (the Unix socket and the `api` mode's TCP port) run:
// every connection is dealt to the next event loop and served there on a task of its own, open
// connections are bounded, and a failing accept backs off instead of spinning.
//
// At the bound the listener keeps accepting: a newcomer pushes out the oldest connection that has
// not yet said what it speaks, so clients that connect and stay silent cannot lock others out
// until their first-bytes deadline. Only when every open connection has spoken is the newcomer
// closed at once.

#include "core/ipc/listener.hpp"
#include "core/serving/connection_bound.hpp"
#include "host/env_settings.hpp"
#include "servers/api/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string_view>

namespace halvex::api {

// The most connections open at once on one API listener.
inline constexpr std::size_t kMaxApiConnections = 4096;

// Serves one connection within `limits` on its client; calls `first_bytes.arrived()` once the
// client's first bytes have said which protocol it speaks.
using ConnectionTask = boost::asio::awaitable<void> (*)(
    core::ipc::IpcStream stream, RouterHandle router,
    core::serving::OpenConnections::FirstBytes first_bytes, host::ClientWaitLimits limits);

// Accepts on `listener` until the task is cancelled, running `serve` for each connection with the
// limits the environment gives when the loop starts (host::client_wait_limits_from_env).
// An accept error is logged at WARN "Failed to accept connection: {}" under `log_target`.
boost::asio::awaitable<void> accept_api_connections(core::ipc::IpcListener listener,
                                                    RouterHandle router, ConnectionTask serve,
                                                    std::string_view log_target);

}  // namespace halvex::api
