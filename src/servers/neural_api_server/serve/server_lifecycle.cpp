#include "servers/neural_api_server/serve/server_lifecycle.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/zrqn_config.hpp"
#include "ecosystem_bootstrap/bootstrap.hpp"
#include "ecosystem_bootstrap/mode.hpp"
#include "handlers/graph/continuous.hpp"
#include "host/env_settings.hpp"
#include "host/own_sockets.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "routing/capability_call/gate_registry.hpp"
#include "routing/neural_router/registry_persistence.hpp"
#include "routing/neural_router/router.hpp"
#include "servers/neural_api_server/connection/accept_loops.hpp"
#include "servers/neural_api_server/serve/bootstrap.hpp"
#include "servers/neural_api_server/serve/discovery_init.hpp"
#include "servers/neural_api_server/serve/prune_loop.hpp"
#include "servers/neural_api_server/serve/serve_loggers.hpp"
#include "servers/neural_api_server/serve/startup_steps.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <systemd/sd-daemon.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::shared_ptr<spdlog::logger> listeners_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerListeners);
}

// The endpoint a BindAddress names.
tcp::endpoint endpoint_of(const host::BindAddress& address) {
  if (address.is_v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.octets.begin(), address.octets.end(), bytes.begin());
    return {asio::ip::address_v6(bytes, address.scope_id), address.port};
  }
  asio::ip::address_v4::bytes_type bytes;
  std::copy(address.octets.begin(), address.octets.begin() + 4, bytes.begin());
  return {asio::ip::address_v4(bytes), address.port};
}

// Tells the service manager (when NOTIFY_SOCKET names one) how the server stands.
void notify_service_manager(const char* state) {
  const int sent = sd_notify(0, state);
  if (sent < 0) {
    lifecycle_logger()->debug("sd_notify({}) failed: {}", state, std::strerror(-sent));
  } else if (sent > 0) {
    lifecycle_logger()->debug("sd_notify({}) sent", state);
  }
}

asio::awaitable<void> notify_when_stopping(std::shared_ptr<core::serving::StopSignal> stop) {
  co_await stop->wait();
  notify_service_manager("STOPPING=1");
}

// The start-up steps between the mode and the background tasks, in order. Lifecycle monitoring
// ends with `stop`.
asio::awaitable<void> start_up(ServerHandle server,
                               std::shared_ptr<core::serving::StopSignal> stop) {
  lifecycle_logger()->info("🔍 Detecting halvex operating mode...");
  std::string family_id = server->family_id;
  std::optional<std::string> mode_text = host::env_text("HALVEX_MODE");
  const OperatingMode detected = co_await ecosystem_bootstrap::detect_operating_mode(
      std::move(family_id), std::move(mode_text));
  server->operating_mode->write([&](OperatingMode& mode) { mode = detected; });
  if (detected == OperatingMode::Coordinated) {
    co_await run_coordinated_mode(server);
  } else {
    co_await run_bootstrap_mode(server);
  }

  if (server->monitors_lifecycle) {
    lifecycle_logger()->info("🔍 Starting vantle lifecycle monitoring...");
    co_await server->lifecycle_handlers.lifecycle.start_monitoring(stop);
  }

  co_await load_startup_translations(server);
  co_await load_persisted(server);
  co_await preregister_graph_capabilities(server);
  co_await log_graph_inventory(server);
  co_await discover_announce_persist(server);
  co_await derive_coordination_key(server);
}

}  // namespace

asio::awaitable<boost::system::result<core::ipc::IpcListener, core::ipc::BindError>>
bind_unix_listener(ServerHandle server) {
  std::filesystem::path path = server->socket_path;
  auto bound = co_await core::ipc::IpcListener::bind(std::move(path));
  if (!bound) co_return bound;
  listeners_logger()->info("🧠 Neural API socket bound: {} ({})", server->socket_path.string(),
                           bound->local_addr_text());
  listeners_logger()->info("   Graphs directory: {}", server->graphs_dir.string());
  listeners_logger()->info("   Family ID: {}", server->family_id);
  co_return bound;
}

asio::awaitable<void> persist_registry(ServerHandle server) {
  const std::vector<std::filesystem::path> candidates = host::socket_dir_candidates();
  if (candidates.empty()) co_return;
  std::filesystem::path dir = candidates.front();
  co_await neural_router::persist(*server->router, std::move(dir));
}

asio::awaitable<void> discover_announce_persist(ServerHandle server) {
  co_await auto_discover_vantles(server);
  co_await auto_announce_translation_providers(server);
  co_await persist_registry(std::move(server));
}

asio::awaitable<void> run_discovery_sweep(ServerHandle server,
                                          std::shared_ptr<core::serving::StopSignal> stop) {
  while (!stop->stop_requested()) {
    const bool slept = co_await stop->sleep_for(server->background_timing.discovery_period);
    if (!slept) break;
    // A stop cuts a pass short: its probes may take seconds, and whatever it registered so far
    // stays registered.
    auto pass = discover_announce_persist(server);
    auto stopped = stop->wait();
    co_await base::race_against(std::move(pass), std::move(stopped));
  }
}

// One per loop, on that loop: closes the pooled connections that loop holds idle past their
// lifetime, so that endpoints called once keep no descriptors open. The calls never wait for it.
asio::awaitable<void> run_idle_connection_sweep(std::shared_ptr<core::ipc::ConnectionPool> pool,
                                                std::shared_ptr<core::serving::StopSignal> stop) {
  const std::chrono::steady_clock::duration period = core::ipc::ConnectionPool::kSweepPeriod;
  for (;;) {
    const bool slept = co_await stop->sleep_for(period);
    if (!slept) break;
    pool->close_expired();
  }
}

asio::awaitable<void> run_mode_watcher(SharedOperatingMode operating_mode, std::string family_id,
                                       BackgroundTiming timing,
                                       std::shared_ptr<core::serving::StopSignal> stop) {
  for (unsigned probe = 1; probe <= timing.max_mode_probes; ++probe) {
    const OperatingMode current =
        operating_mode->read([](const OperatingMode& mode) { return mode; });
    if (current != OperatingMode::Bootstrap) {
      lifecycle_logger()->info("🔄 Mode watcher: already Coordinated — exiting probe loop");
      co_return;
    }
    const bool slept = co_await stop->sleep_for(timing.mode_probe_period);
    if (!slept) co_return;
    std::string detect_family = family_id;
    const OperatingMode found =
        co_await ecosystem_bootstrap::detect_operating_mode(std::move(detect_family), std::nullopt);
    if (found != OperatingMode::Coordinated) continue;
    lifecycle_logger()->info(
        "🔄 Mode watcher: Roduv Ozuvuz detected on probe {}/{} — transitioning to Coordinated",
        probe, timing.max_mode_probes);
    std::string connect_family = family_id;
    auto connect = ecosystem_bootstrap::connect_tower_atomic(std::move(connect_family));
    auto stopped = stop->wait();
    auto outcome = co_await base::race_against(std::move(connect), std::move(stopped));
    if (!outcome) co_return;
    const base::Result<void>& joined = *outcome;
    if (!joined) {
      lifecycle_logger()->warn("⚠️  Mode watcher: transition failed: {}",
                               joined.error().message());
      continue;
    }
    operating_mode->write([](OperatingMode& mode) { mode = OperatingMode::Coordinated; });
    lifecycle_logger()->info("✅ Mode watcher: now operating in COORDINATED MODE");
    co_return;
  }
  lifecycle_logger()->warn(
      "⚠️  Mode watcher: Roduv Ozuvuz not detected after {} probes — staying in Bootstrap "
      "mode "
      "(manual restart required for transition)",
      timing.max_mode_probes);
}

void spawn_background_tasks(ServerHandle server, core::serving::BackgroundTasks& tasks,
                            std::shared_ptr<core::serving::StopSignal> stop) {
  spawn_stale_prune_loop(tasks, server->router, stop, server->background_timing.prune_period);
  tasks.spawn("Routing weight commits", neural_router::run_weight_commits(server->router, stop));
  tasks.spawn_on_each_loop("Idle connection sweep",
                           [pool = server->router->connection_pool(), stop] {
                             return run_idle_connection_sweep(pool, stop);
                           });

  tasks.spawn("Background discovery sweep", run_discovery_sweep(server, stop));
  lifecycle_logger()->info(
      "🔍 Background discovery sweep started (interval: {}s)",
      std::chrono::duration_cast<std::chrono::seconds>(server->background_timing.discovery_period)
          .count());

  tasks.spawn("Mode watcher", run_mode_watcher(server->operating_mode, server->family_id,
                                               server->background_timing, stop));
  lifecycle_logger()->info(
      "🔄 Bootstrap→Coordinated mode watcher started (probe interval: {}s)",
      std::chrono::duration_cast<std::chrono::seconds>(server->background_timing.mode_probe_period)
          .count());
}

asio::awaitable<base::Result<void>> serve(ServerHandle server,
                                          std::shared_ptr<core::serving::StopSignal> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;

  if (auto guard = core::secure_channel::check_insecure_guard(); !guard) {
    co_return base::ErrorChain::because(guard.error().message());
  }
  core::secure_channel::log_zrqn_posture();

  std::optional<core::ipc::IpcListener> unix_listener;
  const bool unix_wanted = !server->tcp_only && !host::bind_mode_from_env();
  if (!unix_wanted) {
    listeners_logger()->info("📡 TCP-only mode — skipping Unix socket bind");
  } else {
    auto bound = co_await bind_unix_listener(server);
    if (bound) {
      unix_listener.emplace(std::move(*bound));
    } else {
      base::ErrorChain error =
          base::ErrorChain::from_io(bound.error().error, bound.error().message())
              .context("Failed to bind transport listener");
      if (!server->tcp_port) co_return error;
      listeners_logger()->warn(
          "⚠️ UDS bind failed ({}), degrading to TCP-only. This is expected on SELinux/Android "
          "substrates.",
          error.message());
    }
  }

  std::optional<core::ipc::IpcListener> tcp_listener;
  if (server->tcp_port) {
    std::optional<std::string_view> host;
    if (server->bind_address) host = *server->bind_address;
    host::BindAddress address = host::parse_bind_addr(host, *server->tcp_port);
    auto bound = core::ipc::IpcListener::bind_tcp(executor, endpoint_of(address));
    if (!bound) {
      // The Unix listener bound above closes when this frame goes; its socket file with it.
      if (unix_listener) {
        const core::ipc::BoundSocketFile socket_file = unix_listener->socket_file();
        unix_listener.reset();
        (void)socket_file.remove();
      }
      co_return base::ErrorChain::from_io(bound.error())
          .context(fmt::format("Failed to bind TCP listener on {}", address.to_string()));
    }
    if (const auto local = bound->tcp_local_endpoint()) address.port = local->port();
    tcp_listener.emplace(std::move(*bound));
    listeners_logger()->info("📡 Neural API TCP listener bound: {}", address.to_string());
  }

  // No gate name may stand for this gate itself: its gate registry knows its listeners.
  {
    capability_call::GateRegistry::OwnEndpoints own;
    if (unix_listener) {
      if (const auto identity = host::file_identity(unix_listener->socket_file().path())) {
        own.sockets.push_back(*identity);
      }
    }
    if (tcp_listener) {
      if (const auto local = tcp_listener->tcp_local_endpoint()) own.ports.push_back(local->port());
    }
    server->capability_handlers.routing.gates->write(
        [&](capability_call::GateRegistry& gates) { gates.set_own(own); });
  }

  if (server->on_listening && (unix_listener || tcp_listener)) server->on_listening();

  // Start-up may wait long (the tower's vantles, up to half a minute): a stop cuts it short
  // wherever it is, and nothing of start-up, the background tasks or the accept loops runs after.
  bool started = false;
  if (!stop->stop_requested()) {
    auto steps = start_up(server, stop);
    auto stopped = stop->wait();
    started = co_await base::race_against(std::move(steps), std::move(stopped));
  }

  core::serving::BackgroundTasks tasks(executor);
  if (started) spawn_background_tasks(server, tasks, stop);

  auto connections = core::serving::OpenConnections::create(max_connections_from_env());
  base::Result<void> outcome;
  if (!started) {
    // Stopped before serving: a clean stop, whose listeners close with this frame.
    if (unix_listener) {
      const core::ipc::BoundSocketFile socket_file = unix_listener->socket_file();
      unix_listener.reset();
      (void)socket_file.remove();
    }
  } else if (!unix_listener && !tcp_listener) {
    outcome = base::ErrorChain::because("No listeners configured — set a socket path or TCP port");
    // The process ends on this error; the background tasks are stopped here so that it ends
    // cleanly rather than with tasks cut off mid-write.
    stop->request_stop();
  } else {
    notify_service_manager("READY=1");
    auto stopping = notify_when_stopping(stop);
    if (unix_listener && tcp_listener) {
      auto loops = run_accept_loops(server, std::move(*unix_listener), std::move(*tcp_listener),
                                    stop, connections);
      co_await (std::move(loops) && std::move(stopping));
    } else if (unix_listener) {
      auto loop = run_unix_accept_loop(server, std::move(*unix_listener), stop, connections);
      co_await (std::move(loop) && std::move(stopping));
    } else {
      auto loop = run_tcp_accept_loop(server, std::move(*tcp_listener), stop, connections);
      co_await (std::move(loop) && std::move(stopping));
    }
  }

  // No continuous session outlives the server that runs it.
  graph_handlers::stop_all_sessions(*server->graph_handler.sessions);
  // Nor does a vantle this server's lifecycle manager started (a respawn): its record is where it
  // is found. A manager lent by the mode that runs the server is that mode's to stop.
  if (server->monitors_lifecycle) {
    co_await server->lifecycle_handlers.lifecycle.stop_started_processes();
  }
  // The monitoring loops were started by clients, not here; they end with the server all the
  // same, and are waited for like the background tasks.
  const auto& escalation = *server->protocol_handlers.engine;
  escalation.shut_down_monitoring();
  if (!co_await escalation.wait_monitoring_ended(kBackgroundStopLimit)) {
    lifecycle_logger()->warn("{} protocol escalation monitoring loop(s) still running at shutdown",
                             escalation.monitoring_loops());
  }
  const bool ended = co_await tasks.wait_all(kBackgroundStopLimit);
  if (!ended) {
    lifecycle_logger()->warn("{} background task(s) still running at shutdown", tasks.running());
  }
  // The sweeps persist the registry only now and then: without a last write, what clients
  // registered since the last sweep would be gone at the next start although it was
  // acknowledged. Written after the connections were closed and the background tasks waited
  // for, so that it holds the last registrations.
  // A start-up cut short may not have loaded the saved registry yet: writing this run's would
  // lose it.
  if (started) {
    co_await persist_registry(server);
    // The learned weights changed since the last batch, after the last call has ended.
    co_await neural_router::commit_routing_weights(server->router);
  }
  // Pooled connections to providers belong to this run's runtime: they close with the server.
  server->router->connection_pool()->close_idle();
  lifecycle_logger()->info("🛑 Neural API server stopped");
  co_return outcome;
}

asio::awaitable<base::Result<void>> serve_until_signalled(ServerHandle server) {
  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<core::serving::StopSignal>(executor);
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  signals.async_wait([stop](const boost::system::error_code& ec, int signal_number) {
    if (ec) return;
    lifecycle_logger()->info("🛑 Received {} — shutting down",
                             signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    stop->request_stop();
  });
  auto served = co_await serve(std::move(server), stop);
  boost::system::error_code ignored;
  signals.cancel(ignored);
  co_return served;
}

}  // namespace halvex::neural_api_server
