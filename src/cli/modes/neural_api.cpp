#include "cli/modes/neural_api.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "cli/modes/neural_api_settings.hpp"
#include "core/serving/background_tasks.hpp"
#include "host/env_settings.hpp"
#include "servers/api/side_server.hpp"
#include "servers/neural_api_server/serve/server.hpp"
#include "servers/neural_api_server/serve/server_lifecycle.hpp"
#include "vantle_sdk/health_service.hpp"
#include "vantle_sdk/tarpc_client.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> neural_api_logger() {
  return base::module_logger(base::log_targets::kModesNeuralApi);
}

// The frame of the banner around `title_line`, then the configuration header.
void log_banner(std::string_view title_line) {
  const auto log = neural_api_logger();
  log->info("╔══════════════════════════════════════════════════════════════════════════╗");
  log->info("║                                                                          ║");
  log->info("{}", title_line);
  log->info("║                                                                          ║");
  log->info("╚══════════════════════════════════════════════════════════════════════════╝");
  log->info("");
  log->info("Configuration:");
}

// The transport lines: TCP-only (deprecated), or the socket path and the TCP port beside it;
// then the bind address when one is given.
void log_transport(const std::filesystem::path& socket_path, const std::optional<std::string>& bind,
                   std::optional<std::uint16_t> port, bool tcp_only) {
  const auto log = neural_api_logger();
  if (tcp_only) {
    log->warn(
        "  Transport: TCP-only (port {}) — DEPRECATED PATTERN. Use --bind-mode dual. Transport "
        "resolved by atomic composition.",
        port.value_or(0));
  } else {
    log->info("  Socket Path: {}", socket_path.string());
    if (port) log->info("  TCP Port: {} (dual mode: UDS primary + TCP alongside)", *port);
  }
  if (bind) log->info("  Bind Address: {}", *bind);
}

// The TCP options of the server, from the resolved bind mode and VANTLE_BIND_MODE.
void apply_tcp_settings(const neural_api_server::ServerHandle& server,
                        std::optional<std::uint16_t> port, bool tcp_only) {
  if (tcp_only) {
    if (port) neural_api_server::NeuralApiServer::with_tcp_only(server, *port);
    return;
  }
  std::optional<host::BindMode> mode;
  if (auto text = host::env_text("VANTLE_BIND_MODE")) mode = host::parse_bind_mode(*text);
  if (mode == host::BindMode::TcpOnly) {
    if (port) {
      neural_api_server::NeuralApiServer::with_tcp_only(server, *port);
    } else {
      neural_api_logger()->warn(
          "VANTLE_BIND_MODE=tcp_only set but no --port specified. UDS bind will be attempted "
          "(may fail on SELinux).");
    }
    return;
  }
  if (port) server->tcp_port = *port;
}

// The sidecar once the server holds its listeners (`listening` raised), then (when it ended by
// failing) a wait that only cancellation ends.
asio::awaitable<void> sidecar_until_cancelled(
    std::filesystem::path socket_path, std::shared_ptr<core::serving::StopSignal> listening) {
  co_await listening->wait();
  co_await run_tarpc_sidecar(std::move(socket_path));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer idle(executor);
  for (;;) {
    idle.expires_after(std::chrono::hours(24));
    auto [ec] = co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// The serve sequence with the binary-RPC sidecar beside it, started once `server` holds its
// listeners: a start refused its socket (a running server's is live there) binds no sidecar and
// reports only that. The sidecar ends with the server, so that a stopped server leaves no task
// behind; its own failure ends only the sidecar branch, never the server. The socket file it
// bound goes with it, so that a stopped gate leaves no socket behind; one it did not bind (a
// running server's) stays. `listening` is raised through the server's on_listening.
asio::awaitable<base::Result<void>> serve_beside_sidecar(
    asio::awaitable<base::Result<void>> serving, std::filesystem::path socket_path,
    std::shared_ptr<core::serving::StopSignal> listening) {
  auto sidecar = sidecar_until_cancelled(socket_path, std::move(listening));
  auto first = co_await base::race_against(std::move(serving), std::move(sidecar));
  base::Result<void> served = first ? std::move(*first) : base::Result<void>{};
  if (!served) co_return std::move(served.error()).context("Neural API server failed");
  co_return base::Result<void>{};
}

// A signal raised when `server` holds its listeners (its on_listening).
std::shared_ptr<core::serving::StopSignal> listening_signal(
    const neural_api_server::ServerHandle& server, asio::any_io_executor executor) {
  auto listening = std::make_shared<core::serving::StopSignal>(std::move(executor));
  server->on_listening = [listening] { listening->request_stop(); };
  return listening;
}

// The HTTP API side server once the Neural API holds its listeners (`listening` raised); nothing
// when `stop` comes first.
asio::awaitable<void> api_side_server_once_listening(
    std::filesystem::path socket_path, std::string family_id, api::SideServerVoice voice,
    std::shared_ptr<core::serving::StopSignal> listening,
    std::shared_ptr<core::serving::StopSignal> stop) {
  auto race = base::race_against(listening->wait(), stop->wait());
  if (!co_await std::move(race)) co_return;
  co_await api::run_api_side_server(std::move(socket_path), std::move(family_id), voice,
                                    std::move(stop));
}

}  // namespace

std::filesystem::path http_api_socket_path(const std::filesystem::path& socket_path,
                                           std::string_view family_id) {
  std::filesystem::path parent = socket_path.parent_path();
  if (socket_path.empty() || socket_path == socket_path.root_path()) parent = "/tmp";
  return parent / fmt::format("halvex-api-{}.sock", family_id);
}

asio::awaitable<void> run_tarpc_sidecar(std::filesystem::path socket_path) {
  auto context = vantle_sdk::ConnectionContext::make();
  std::filesystem::path sidecar = vantle_sdk::tarpc_socket_path(socket_path);
  auto served = co_await vantle_sdk::serve_tarpc_health(std::move(sidecar), std::move(context));
  if (!served) {
    neural_api_logger()->warn("tarpc sidecar exited (non-fatal) error={}",
                              served.error().message());
  }
}

asio::awaitable<base::Result<void>> run_neural_api_mode(
    std::filesystem::path graphs_dir, std::string family_id,
    std::optional<std::filesystem::path> socket, std::optional<std::string> bind,
    std::optional<std::uint16_t> port, bool tcp_only, bool zrqn_optional, bool take_signals,
    std::optional<std::filesystem::path> own_api_socket) {
  const auto log = neural_api_logger();
  const std::filesystem::path socket_path = family_neural_api_socket_path(socket, family_id);
  log_banner(
      "║           🧠 Neural API Server (G22 Unified) 🧠                          ║");
  log->info("  Graphs Directory: {}", graphs_dir.string());
  log->info("  Family ID: {}", family_id);
  log_transport(socket_path, bind, port, tcp_only);
  if (zrqn_optional) log->info("  ZRQN: optional (unauthenticated JSON-RPC accepted)");
  log->info("  Protocols: JSON-RPC + HTTP/WebSocket + tarpc (G22+G64 unified)");
  log->info("");
  log->info("  tarpc Socket: {}", vantle_sdk::tarpc_socket_path(socket_path));

  const std::filesystem::path api_socket = http_api_socket_path(socket_path, family_id);
  log->info("  HTTP API Socket: {}", api_socket.string());

  auto server = neural_api_server::NeuralApiServer::create_from_settings(std::move(graphs_dir),
                                                                         family_id, socket_path);
  if (zrqn_optional) server->zrqn_optional = true;
  if (bind) server->bind_address = *bind;
  apply_tcp_settings(server, port, tcp_only);

  // The HTTP API beside the Neural API, in the same family: its own task, started once the Neural
  // API holds its socket and stopped (its socket removed) when the Neural API server ends. Its
  // failure is its own log line and never stops this server.
  auto executor = co_await asio::this_coro::executor;
  auto listening = listening_signal(server, executor);
  auto api_stop = std::make_shared<core::serving::StopSignal>(executor);
  if (api_socket != own_api_socket) {
    const api::SideServerVoice voice{base::log_targets::kModesNeuralApi,
                                     "HTTP API server exited: {}"};
    auto sidecar = api_side_server_once_listening(api_socket, std::move(family_id), voice,
                                                  listening, api_stop);
    asio::co_spawn(executor, std::move(sidecar), asio::detached);
  }

  log->info("🚀 Starting Neural API server...");
  base::Result<void> served;
  if (take_signals) {
    auto serving = neural_api_server::serve_until_signalled(std::move(server));
    auto beside = serve_beside_sidecar(std::move(serving), socket_path, listening);
    served = co_await std::move(beside);
  } else {
    // The embedding mode owns the signals: this server serves until the process ends.
    auto never = std::make_shared<core::serving::StopSignal>(executor);
    auto serving = neural_api_server::serve(std::move(server), std::move(never));
    auto beside = serve_beside_sidecar(std::move(serving), socket_path, listening);
    served = co_await std::move(beside);
  }
  api_stop->request_stop();
  co_return served;
}

asio::awaitable<base::Result<void>> run_neural_api_linked(
    std::filesystem::path graphs_dir, std::string family_id,
    std::optional<std::filesystem::path> socket, std::optional<std::string> bind,
    lifecycle_manager::LifecycleManager lifecycle, std::optional<std::uint16_t> port, bool tcp_only,
    bool zrqn_optional, std::shared_ptr<core::serving::StopSignal> stop) {
  const auto log = neural_api_logger();
  const std::filesystem::path socket_path = family_neural_api_socket_path(socket, family_id);
  log_banner(
      "║           🧠 Neural API Server Starting (VEZERAR-linked) 🧠              ║");
  log->info("  Graphs Directory: {}", graphs_dir.string());
  log->info("  Family ID: {}", family_id);
  log->info("  Lifecycle: shared (VEZERAR in-process manager)");
  log_transport(socket_path, bind, port, tcp_only);
  log->info("  Protocols: JSON-RPC + tarpc (G64 cephalization)");
  log->info("");
  if (!tcp_only) log->info("  tarpc Socket: {}", vantle_sdk::tarpc_socket_path(socket_path));

  auto server = neural_api_server::NeuralApiServer::create_from_settings(
      std::move(graphs_dir), std::move(family_id), socket_path);
  // Linked before anything is served, so no request ever sees the server's own empty manager.
  neural_api_server::NeuralApiServer::link_lifecycle(server, std::move(lifecycle));
  if (zrqn_optional) server->zrqn_optional = true;
  if (bind) server->bind_address = *bind;
  apply_tcp_settings(server, port, tcp_only);

  log->info("🚀 Starting Neural API server (lifecycle-linked)...");
  auto executor = co_await asio::this_coro::executor;
  auto listening = listening_signal(server, executor);
  // The signals belong to the nucleus, which stops its vantles on them while this server serves
  // on; only `stop` (or the end of the process) ends it.
  if (!stop) stop = std::make_shared<core::serving::StopSignal>(executor);
  auto serving = neural_api_server::serve(std::move(server), std::move(stop));
  if (tcp_only) {
    base::Result<void> served = co_await std::move(serving);
    if (!served) co_return std::move(served.error()).context("Neural API server failed");
    co_return base::Result<void>{};
  }
  auto served = serve_beside_sidecar(std::move(serving), socket_path, std::move(listening));
  co_return co_await std::move(served);
}

}  // namespace halvex::cli
