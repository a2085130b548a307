#include "cli/modes/nucleus/local.hpp"

#include "base/asio/deadline.hpp"
#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "cli/modes/neural_api.hpp"
#include "cli/modes/nucleus/config.hpp"
#include "cli/modes/nucleus/launch_discovery.hpp"
#include "cli/modes/nucleus/procs.hpp"
#include "cli/modes/nucleus/register.hpp"
#include "cli/modes/nucleus/stop.hpp"
#include "cli/modes/nucleus/summary.hpp"
#include "cli/modes/nucleus/types.hpp"
#include "core/serving/background_tasks.hpp"
#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "host/env_settings.hpp"
#include "host/listener_owner.hpp"
#include "servers/api/side_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <utility>

namespace halvex::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using lifecycle_manager::LifecycleManager;

constexpr std::chrono::milliseconds kNeuralApiSettle{500};
// Relative to the working directory, as halvex has always been started from its own tree.
constexpr const char* kNeuralApiGraphsDir = "graphs";

std::shared_ptr<spdlog::logger> local_logger() {
  return base::module_logger(base::log_targets::kModesNucleusLocal);
}

// ["a", "b"], the way the start lines have always shown a list of names.
std::string names_debug_form(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += base::debug_quoted(names[i]);
  }
  out += "]";
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += names[i];
  }
  return out;
}

std::string optional_pid_text(std::optional<pid_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// The HTTP API server of the VEZERAR, beside its Neural API and in its family, until the
// VEZERAR stops.
asio::awaitable<void> run_nucleus_api_sidecar(fs::path socket_path, std::string family,
                                              std::shared_ptr<core::serving::StopSignal> stop) {
  const api::SideServerVoice voice{base::log_targets::kModesNucleusLocal,
                                   "HTTP API server exited with error: {}"};
  co_await api::run_api_side_server(std::move(socket_path), std::move(family), voice,
                                    std::move(stop));
}

// Listens for SIGINT and SIGTERM from the first line of the start on, so that a signal at any
// moment is taken here and never ends the process with vantles left running. False when the
// SIGINT listener could not be installed.
bool listen_for_shutdown_signals(asio::signal_set& signals) {
  boost::system::error_code failed;
  signals.add(SIGTERM, failed);
  if (failed) {
    local_logger()->warn("Could not install SIGTERM handler: {}. Waiting for SIGINT only.",
                         failed.message());
  }
  boost::system::error_code ignored;
  signals.add(SIGINT, ignored);
  return !ignored;
}

// Returns on the first SIGINT or SIGTERM and raises `signalled`. The caller keeps `signals` until
// the stop is over, so a further signal meanwhile is taken by it and neither ends the process nor
// cuts the stop short. Without a SIGINT listener the supervisor's wait ends at once (the stop
// begins); the start's is then left to SIGTERM alone.
asio::awaitable<void> wait_for_local_shutdown_signal(asio::signal_set& signals,
                                                     bool sigint_listened, bool end_without_sigint,
                                                     bool& signalled) {
  int number = SIGINT;
  if (sigint_listened || !end_without_sigint) {
    auto [waited, delivered] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;  // cancelled: the start finished first
    number = delivered;
  }
  signalled = true;
  local_logger()->info(number == SIGTERM ? "Received SIGTERM" : "Received SIGINT");
}

// The Neural API server beside the vantles, on the nucleus's own lifecycle manager, serving
// clients that skip the secure channel too, whatever the transport. Nobody waits for it: its
// failure is logged here, and the VEZERAR goes on without it.
asio::awaitable<void> serve_neural_api(std::string family, fs::path socket,
                                       std::optional<std::string> bind,
                                       std::optional<std::uint16_t> port, bool tcp_only,
                                       LifecycleManager lifecycle) {
  auto serving = run_neural_api_linked(kNeuralApiGraphsDir, std::move(family), std::move(socket),
                                       std::move(bind), std::move(lifecycle), port, tcp_only, true);
  const base::Result<void> served = co_await std::move(serving);
  if (!served)
    local_logger()->error("Neural API server exited with error: {}", served.error().full());
}

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// What one start has brought up so far, for the stop to take down.
struct NucleusRun {
  fs::path socket_dir;
  std::string family;
  std::shared_ptr<LifecycleManager> manager;
  std::vector<NucleusChild> started;
  // How many of `started`, from the first, the lifecycle manager knows and stops itself.
  std::size_t registered = 0;
  std::shared_ptr<core::serving::StopSignal> api_stop;
  // Raised by the signal that begins the stop.
  bool signalled = false;
};

// Everything of the start up to the supervision, recorded in `run` as it goes so that the stop
// finds it wherever the start ended. True when there is a VEZERAR to supervise, false when
// every vantle was already running.
asio::awaitable<base::Result<bool>> bring_up(NucleusStartOptions options, NucleusRun& run) {
  auto log = local_logger();
  const bool tcp_only = options.tcp_only || host::bind_mode_from_env();
  if (tcp_only) {
    log->info("TCP-only mode active — UDS skipped. Required for SELinux/Android substrates.");
  }

  auto resolved = resolve_nucleus_config(options.mode, std::move(options.node_id),
                                         std::move(options.family_id));
  if (!resolved) co_return std::move(resolved).error();
  const NucleusConfig config = std::move(*resolved);
  const fs::path& socket_dir = config.socket_dir;
  const std::string& family = config.family_id;
  run.socket_dir = socket_dir;
  run.family = family;

  log->info("Starting VEZERAR in {} mode", debug_form(config.mode));
  log->info("  Node ID:   {}", config.node_id);
  log->info("  Family ID: {}", family);
  log->info("  Socket dir: {}", base::path_text(socket_dir));

  if (auto cleaned = cleanup_stale_sockets(socket_dir); !cleaned) {
    co_return std::move(cleaned).error();
  }

  auto detecting = detect_running_vantles(socket_dir, family);
  const std::optional<std::vector<std::string>> running = co_await std::move(detecting);
  const std::vector<std::string> launch_set = resolve_launch_set(config.mode);

  std::vector<std::string> start_list;
  if (!running) {
    log->info("  Mode: BOOTSTRAP (no existing ecosystem detected)");
    start_list = launch_set;
  } else {
    log->info("  Mode: COORDINATED ({} active vantles: {})", running->size(), joined(*running));
    start_list = nucleus_start_list(launch_set, *running);
    if (start_list.empty()) {
      log->info("  All vantles already running -- nothing to start");
      log->warn("VEZERAR already running with all required vantles.");
      co_return false;
    }
    log->info("  Need to start: {}", names_debug_form(start_list));
  }

  const auto binaries = resolve_vantle_binary(start_list);
  log->info("  Vantles: {}", names_debug_form(start_list));
  for (const auto& [name, path] : binaries) log->info("    {} -> {}", name, base::path_text(path));

  // Copies of the manager share its records, so each holder (monitoring, the Neural API server,
  // the stop) keeps one of its own; nobody replaces the manager itself.
  run.manager = std::make_shared<LifecycleManager>(LifecycleManager::make(family));
  const auto& manager = run.manager;
  std::vector<NucleusChild>& started = run.started;

  for (std::size_t position = 0; position < start_list.size(); ++position) {
    // No vantle is started once the stop has begun.
    if (run.signalled) co_return false;
    const std::string& name = start_list[position];
    const auto binary = binaries.find(name);
    if (binary == binaries.end()) {
      co_return base::ErrorChain::because(fmt::format("Binary not found for vantle: {}", name));
    }
    const fs::path socket_path = socket_dir / fmt::format("{}-{}.sock", name, family);
    const fs::path jsonrpc_path = socket_dir / fmt::format("{}-{}.jsonrpc.sock", name, family);
    // Another user's file at the JSON-RPC name is passed over: the vantle started here serves
    // the other name, and a stranger's listener is never asked for its health.
    const fs::path health_socket =
        host::usable_derived_socket(jsonrpc_path) ? jsonrpc_path : socket_path;

    log->info("Starting {} ...", name);
    auto spawned =
        spawn_nucleus_vantle(name, binary->second, socket_path, family, config.node_id, socket_dir);
    if (!spawned) {
      co_return std::move(spawned).error().context(fmt::format("Failed to start {}", name));
    }
    // Held for the stop from the moment it runs, before its socket and health are awaited.
    started.push_back(NucleusChild{name, std::move(*spawned)});
    const host::ChildProcess& process = started.back().process;
    const std::optional<pid_t> pid =
        process.pid() > 0 ? std::optional<pid_t>(process.pid()) : std::nullopt;

    if (pid) write_nucleus_pid_file(socket_dir, name, family, *pid);
    auto socket_wait = wait_for_vantle_socket(health_socket, kVantleSocketWait);
    if (auto appeared = co_await std::move(socket_wait); !appeared) {
      log->warn(
          "{} socket did not appear within timeout — vantle may be running in TCP-only mode "
          "(SELinux/Android substrate)",
          name);
    } else {
      auto health_wait = wait_for_vantle_health(health_socket);
      if (co_await std::move(health_wait)) {
        log->info("  {} healthy (PID: {})", name, optional_pid_text(pid));
      } else {
        log->warn("{} health check failed after retries (incubating)", name);
      }
    }

    auto registered = manager->register_launched_vantle(
        name, health_socket,
        pid ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*pid)) : std::nullopt,
        binary->second, config.node_id, lifecycle_manager::PidOrigin::kStartedByHalvex);
    if (!registered) co_return std::move(registered).error();
    ++run.registered;
    manager->rebuild_depended_by();
    const bool status_method = health_socket.compare(socket_path) != 0;
    manager->vantles()->write([&](LifecycleManager::VantleMap& vantles) {
      const auto found = vantles.find(name);
      if (found == vantles.end()) return;
      found->second.launch_index = static_cast<std::uint32_t>(position);
      if (status_method) found->second.health_config.health_method = "health.status";
    });
  }
  if (run.signalled) co_return false;

  co_await manager->start_monitoring();

  auto registering = auto_register_capabilities(start_list, socket_dir, family);
  co_await std::move(registering);

  const auto executor = co_await asio::this_coro::executor;
  const auto& api_stop = run.api_stop;
  if (run.signalled) co_return false;
  if (config.mode == NucleusMode::Full) {
    const fs::path neural_socket = socket_dir / fmt::format("neural-api-{}.sock", family);
    log->info("Starting Neural API server (Full VEZERAR)...");
    if (tcp_only) {
      log->info("  Transport: TCP-only (port {}). UDS skipped — SELinux/Android substrate.",
                options.port.value_or(0));
    } else {
      log->info("  Socket: {}", base::path_text(neural_socket));
      if (options.port) log->info("  TCP Port: {} (alongside UDS)", *options.port);
    }
    if (options.bind) log->info("  Bind Address: {}", *options.bind);
    auto server =
        serve_neural_api(family, neural_socket, options.bind, options.port, tcp_only, *manager);
    asio::co_spawn(executor, std::move(server), asio::detached);
    co_await pause_for(kNeuralApiSettle);

    auto rescan = topology_rescan_task(neural_socket);
    asio::co_spawn(executor, std::move(rescan), asio::detached);
    const fs::path api_socket = socket_dir / fmt::format("halvex-api-{}.sock", family);
    log->info("Starting HTTP API server (G22 convergence)...");
    log->info("  Socket: {}", base::path_text(api_socket));
    auto api_task = run_nucleus_api_sidecar(api_socket, family, api_stop);
    asio::co_spawn(executor, std::move(api_task), asio::detached);
  }

  std::vector<StartedChild> children;
  children.reserve(started.size());
  for (const NucleusChild& child : started) children.push_back({child.name, &child.process});
  const std::vector<StartedVantle> rows = nucleus_started_pids(children);
  for (const std::string& line :
       print_nucleus_started(rows, socket_dir, family, config.node_id, config.mode,
                             running ? "coordinated" : "bootstrap")) {
    log->info("{}", line);
  }

  co_return true;
}

}  // namespace

std::vector<std::string> nucleus_start_list(const std::vector<std::string>& launch_set,
                                            const std::vector<std::string>& running) {
  std::vector<std::string> start;
  for (const std::string& name : launch_set) {
    if (std::find(running.begin(), running.end(), name) == running.end()) start.push_back(name);
  }
  return start;
}

asio::awaitable<base::Result<void>> run_local_nucleus(NucleusStartOptions options) {
  auto log = local_logger();
  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor);
  const bool sigint_listened = listen_for_shutdown_signals(signals);

  NucleusRun run;
  run.api_stop = std::make_shared<core::serving::StopSignal>(executor);
  // A signal during the start cuts it short wherever it waits; what it started is stopped below
  // as the supervisor's stop would, and the run ends as a stop does.
  auto bringing = bring_up(std::move(options), run);
  auto signalled = wait_for_local_shutdown_signal(signals, sigint_listened, false, run.signalled);
  std::optional<base::Result<bool>> brought =
      co_await base::race_against(std::move(bringing), std::move(signalled));

  base::Result<void> outcome;
  if (brought) {
    if (!*brought) {
      outcome = std::move(*brought).error();
      // A start that failed before it started anything has nothing to stop.
      if (run.started.empty()) co_return outcome;
    } else if (!**brought) {
      // Every vantle was already running: nothing was started, nothing is supervised.
      if (!run.signalled) co_return outcome;
    } else {
      log->info("VEZERAR supervisor active. Send SIGINT or SIGTERM to stop.");
      co_await wait_for_local_shutdown_signal(signals, sigint_listened, true, run.signalled);
    }
  }
  log->info("Shutting down VEZERAR...");
  run.api_stop->request_stop();
  if (run.manager) {
    co_await run.manager->shutdown_all();
    // A respawn whose back-off ended after its vantle's apoptosis is still halvex's to stop.
    co_await run.manager->stop_started_processes();
  }
  // A vantle whose start was cut short is unknown to the manager: it is asked to stop here, as
  // the manager asks the others, before the last step waits for it.
  for (std::size_t i = run.registered; i < run.started.size(); ++i) {
    (void)run.started[i].process.send_signal(SIGTERM);
  }
  auto stopping = stop_started_vantles(std::move(run.started), run.socket_dir, run.family);
  co_await std::move(stopping);
  log->info("VEZERAR stopped.");
  co_return outcome;
}

}  // namespace halvex::cli
