#pragma once

// The Neural API server's listeners for the rest of its life: one accept loop per listener (the
// Unix socket and the TCP port), each accepting connections one after another and starting a
// task of its own for each. The loops only accept, decide the Unix connection's zrqn flag, log
// and spawn; the connection protocol is the connection task's.
//
// Open connections are counted across both loops and bounded by HALVEX_MAX_CONNECTIONS, so a
// flood of clients cannot exhaust descriptors or memory: a connection past the bound is closed
// at once after a warning, and the server keeps serving the others. A failing accept backs off
// instead of spinning. When the StopSignal is raised, the loops stop accepting, close their
// listeners, remove the Unix socket file and close every connection still open.

#include "core/ipc/listener.hpp"
#include "core/serving/accept_backoff.hpp"
#include "core/serving/connection_bound.hpp"
#include "servers/neural_api_server/serve/prune_loop.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_api_server {

// The setting that bounds the number of open connections (Unix and TCP together).
inline constexpr std::string_view kMaxConnectionsVariable = "HALVEX_MAX_CONNECTIONS";
inline constexpr std::size_t kDefaultMaxConnections = 4096;

// How long shutdown waits for connection tasks to end once their connections are closed.
inline constexpr std::chrono::seconds kConnectionDrainLimit{5};

// "BOOTSTRAP (genesis)", "COORDINATED (gen 1)".
std::string_view mode_label(OperatingMode mode);

// The zrqn policy of the Unix socket for its start line: "optional (--zrqn-optional)" when
// `zrqn_optional`; else, with a family configured, "enforced" or "warn-only (escalatable)";
// else "off (dev)".
std::string_view zrqn_policy_label(bool zrqn_optional, bool family_configured, bool enforced);

// Whether a Unix connection accepted now must complete the zrqn handshake: never when the server
// is zrqn-optional, else when zrqn is enforced or has been escalated.
bool require_zrqn(bool zrqn_optional, bool enforced, bool escalated);

// What a client past the connection bound reads, newline included, before its connection is
// closed: one JSON-RPC error (-32000) with a null id, since nothing of the client's has been read.
// It comes before anything the server would send on a connection it admits, so a client that
// opened with the connection signal reads it in place of its handshake's first answer.
std::string connection_limit_line(std::size_t limit);

// HALVEX_MAX_CONNECTIONS as a positive decimal number; kDefaultMaxConnections when it is unset,
// or (with a warning) when it is not such a number.
std::size_t max_connections_from_env();

// Accepts on the Unix socket until `stop` is raised. Logs its start line once ("🧠 Neural API
// server accepting UDS connections (mode: {}, ZRQN: {})"), with the policy inputs read from the
// environment now and kept for the life of the loop; each accepted connection runs
// serve_unix_connection with require_zrqn of that moment; one past the bound gets
// connection_limit_line and is closed. On stop the listener is closed, the
// socket file it bound is removed (while the path still holds that socket) and the open
// connections are closed.
boost::asio::awaitable<void> run_unix_accept_loop(
    ServerHandle server, core::ipc::IpcListener listener,
    std::shared_ptr<core::serving::StopSignal> stop,
    std::shared_ptr<core::serving::OpenConnections> connections);

// Accepts on the TCP listener until `stop` is raised. Logs its start line once ("📡 Neural API
// server accepting TCP connections (mode: {})") and "TCP connection from {}" at debug level for
// each accepted peer, which runs serve_tcp_connection (or, past the bound, gets
// connection_limit_line and is closed). On stop the listener is closed and the
// open connections are closed.
boost::asio::awaitable<void> run_tcp_accept_loop(
    ServerHandle server, core::ipc::IpcListener listener,
    std::shared_ptr<core::serving::StopSignal> stop,
    std::shared_ptr<core::serving::OpenConnections> connections);

// Both loops together, when both listeners exist, sharing one connection bound; completes when
// both have ended after `stop`.
boost::asio::awaitable<void> run_accept_loops(
    ServerHandle server, core::ipc::IpcListener unix_listener, core::ipc::IpcListener tcp_listener,
    std::shared_ptr<core::serving::StopSignal> stop,
    std::shared_ptr<core::serving::OpenConnections> connections);

}  // namespace halvex::neural_api_server
