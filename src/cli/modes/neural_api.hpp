#pragma once

// The `neural-api` subcommand: the Neural API server in the foreground, with its banner and
// configuration lines, the binary-RPC health sidecar beside its socket, and the serve sequence
// awaited until SIGINT or SIGTERM stops it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include "base/error_chain.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::core::serving {
class StopSignal;
}  // namespace halvex::core::serving

namespace halvex::cli {

// The HTTP API socket beside the Neural API socket: "halvex-api-<family>.sock" in its
// directory ("/tmp" when the path has no parent: it is empty or the root).
std::filesystem::path http_api_socket_path(const std::filesystem::path& socket_path,
                                           std::string_view family_id);

// The binary-RPC health sidecar for the Neural API socket `socket_path`: HealthRpc on the
// ".tarpc.sock" path beside it, until cancelled. Its failure is one warning and ends it alone.
boost::asio::awaitable<void> run_tarpc_sidecar(std::filesystem::path socket_path);

// The run of the mode: the banner and configuration lines, then the server, until SIGINT or
// SIGTERM stops it, with the binary-RPC health sidecar and the HTTP API side server (on
// http_api_socket_path) beside the Neural API socket, both started once the server holds its
// socket: a start refused its socket starts neither. With `take_signals` false (the Neural API
// that `api` embeds) the server takes no signal and serves until the process ends, and no side
// server is started on `own_api_socket`, the path on which the embedding mode already serves the
// HTTP API. Errors: "Neural API server failed", caused by the serve error.
boost::asio::awaitable<base::Result<void>> run_neural_api_mode(
    std::filesystem::path graphs_dir, std::string family_id,
    std::optional<std::filesystem::path> socket, std::optional<std::string> bind,
    std::optional<std::uint16_t> port, bool tcp_only, bool zrqn_optional, bool take_signals = true,
    std::optional<std::filesystem::path> own_api_socket = std::nullopt);

// The Neural API server that nucleus start runs in its own process, beside the vantles it
// supervises: the banner ("Neural API Server Starting (VEZERAR-linked)") and configuration lines,
// the binary-RPC health sidecar (once the server holds its socket) unless the transport is
// TCP-only, and a server whose lifecycle and composition methods work on `lifecycle`, the
// nucleus's own manager. The nucleus monitors that manager, so the server starts no monitoring
// loop; and the nucleus owns SIGINT and SIGTERM, so the server takes no signal: it serves until
// `stop` is raised (never, when none is given: it then ends with the process). Errors: "Neural
// API server failed", caused by the serve error.
boost::asio::awaitable<base::Result<void>> run_neural_api_linked(
    std::filesystem::path graphs_dir, std::string family_id,
    std::optional<std::filesystem::path> socket, std::optional<std::string> bind,
    lifecycle_manager::LifecycleManager lifecycle, std::optional<std::uint16_t> port, bool tcp_only,
    bool zrqn_optional, std::shared_ptr<core::serving::StopSignal> stop = nullptr);

}  // namespace halvex::cli
