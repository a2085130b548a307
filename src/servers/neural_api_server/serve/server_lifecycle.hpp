#pragma once

// The serve sequence: from a constructed server to its accept loops, in a fixed order — the
// security guard, the listeners (then the server's on_listening), the operating mode and the start
// by mode, lifecycle monitoring, the restoration of translations and capabilities, the graph
// inventory, start-up discovery and announcement, persistence of the registry, the coordination
// key, the background tasks, and at last the accept loops. Every step is awaited before the next;
// only the guard, the binds and the absence of any listener end it with an error. Clients that
// connect during start-up wait in the listener backlog.
//
// The server runs until its StopSignal is raised (serve_until_signalled raises it on SIGINT or
// SIGTERM): the accept loops then close the listeners, remove the socket file and close the open
// connections, the background tasks end, and serve returns — within a bounded time even when
// clients stay connected.

#include "core/ipc/listener.hpp"
#include "core/serving/background_tasks.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace halvex::neural_api_server {

// How long shutdown waits for the background tasks once their stop is raised (a prune sweep in
// progress is allowed to finish; its probes have their own limits).
inline constexpr std::chrono::seconds kBackgroundStopLimit{10};

// Binds the Unix socket listener at the server's socket path and logs "🧠 Neural API socket
// bound: {} ({})", "   Graphs directory: {}" and "   Family ID: {}". The bind error is returned
// unchanged and nothing is logged for it.
boost::asio::awaitable<boost::system::result<core::ipc::IpcListener, core::ipc::BindError>>
bind_unix_listener(ServerHandle server);

// The registry persisted into the first socket directory, when there is one.
boost::asio::awaitable<void> persist_registry(ServerHandle server);

// Start-up discovery, auto-announce, then persist_registry. The start-up and every discovery
// sweep run exactly this.
boost::asio::awaitable<void> discover_announce_persist(ServerHandle server);

// Every `background_timing.discovery_period` (after each pass), discover_announce_persist, until
// `stop`.
boost::asio::awaitable<void> run_discovery_sweep(ServerHandle server,
                                                 std::shared_ptr<core::serving::StopSignal> stop);

// While the mode is Bootstrap, probes every `timing.mode_probe_period` (at most
// `timing.max_mode_probes` times) for a Roduv Ozuvuz and, on finding one it can connect to,
// switches the mode to Coordinated. Ends at once when the mode is already Coordinated, and on
// `stop`.
boost::asio::awaitable<void> run_mode_watcher(SharedOperatingMode operating_mode,
                                              std::string family_id, BackgroundTiming timing,
                                              std::shared_ptr<core::serving::StopSignal> stop);

// Starts the prune sweep, the discovery sweep and the mode watcher as tasks of `tasks`, each
// followed by its start line.
void spawn_background_tasks(ServerHandle server, core::serving::BackgroundTasks& tasks,
                            std::shared_ptr<core::serving::StopSignal> stop);

// The serve sequence, until `stop`. Errors: the insecure-mode guard's; "Failed to bind transport
// listener" (the Unix bind failed and no TCP port is configured); "Failed to bind TCP listener
// on {address}"; "No listeners configured — set a socket path or TCP port" (after the whole
// start-up). Success once the server has stopped.
boost::asio::awaitable<base::Result<void>> serve(ServerHandle server,
                                                 std::shared_ptr<core::serving::StopSignal> stop);

// serve, with SIGINT and SIGTERM raising the stop. Tells the service manager when the server is
// ready and when it is stopping, when NOTIFY_SOCKET names one.
boost::asio::awaitable<base::Result<void>> serve_until_signalled(ServerHandle server);

}  // namespace halvex::neural_api_server
