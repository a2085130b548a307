/*
 * Brings the server into the ecosystem along one of two paths. The bootstrap path registers the
 * server, loads the translations the bootstrap graph declares, runs that graph, and joins the
 * tower only if the run succeeded; a successful join then switches the shared operating mode to
 * coordinated. The coordinated path joins first, unless that mode was asked for explicitly, and
 * registers last. The helpers hand failures back as result values, which the two run functions log
 * before going on, so a failed genesis or join leaves the mode as it was.
 */
#include "servers/neural_api_server/serve/bootstrap.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "ecosystem_bootstrap/bootstrap.hpp"
#include "ecosystem_bootstrap/mode.hpp"
#include "graph/neural_executor/collective_view.hpp"
#include "graph/neural_executor/executor.hpp"
#include "graph/neural_executor/start_node_context.hpp"
#include "graph/neural_graph/declarations.hpp"
#include "graph/neural_graph/parsing.hpp"
#include "host/env_settings.hpp"
#include "servers/neural_api_server/serve/startup_steps.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <system_error>
#include <utility>

namespace halvex::neural_api_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> bootstrap_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerBootstrap);
}

// Whether the path's metadata can be read (following links).
bool metadata_readable(const fs::path& path) {
  // The error_code overload reports a missing path through `ec` instead of throwing. A directory
  // or a file that cannot be opened can still pass, so callers check the loader's own result as
  // well.
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// With tcp_only false the result is empty even when a port is set, for example 9000, so the
// registration goes by the socket path.
std::optional<std::uint16_t> registration_port(const NeuralApiServer& server) {
  return server.tcp_only ? server.tcp_port : std::nullopt;
}

// The server's own capabilities, at its Unix socket or, serving over TCP alone, its port.
asio::awaitable<void> register_self(ServerHandle server) {
  // Arguments of awaited calls are built as named values first.
  std::string family_id = server->family_id;
  auto router = server->router;
  fs::path socket_path = server->socket_path;
  auto mode = server->operating_mode;
  const std::optional<std::uint16_t> port = registration_port(*server);
  co_await ecosystem_bootstrap::register_own_capabilities(
      std::move(family_id), std::move(router), std::move(socket_path), std::move(mode), port);
}

asio::awaitable<base::Result<void>> join_tower(ServerHandle server) {
  std::string family_id = server->family_id;
  auto joined = co_await ecosystem_bootstrap::connect_tower_atomic(std::move(family_id));
  co_return joined;
}

}  // namespace

std::map<std::string, std::string> bootstrap_environment(std::string_view family_id) {
  std::map<std::string, std::string> environment;
  environment.emplace("FAMILY_ID", std::string(family_id));
  environment.emplace("HALVEX_FAMILY_ID", std::string(family_id));
  // Fixed here, so a HALVEX_MODE in the process environment does not change the value the graph
  // gets.
  environment.emplace("HALVEX_MODE", "bootstrap");
  for (const char* name : {"HALVEX_DUVIDAV_BIN_DIR", "NORVANE_DUVIDAV_BIN", "XDG_RUNTIME_DIR",
                           "FAMILY_SEED", "HALVEX_SOCKET_DIR"}) {
    // A name without a value is left out, not added as an empty string. With only XDG_RUNTIME_DIR
    // set, the map holds four entries: the three above and that one.
    if (auto value = host::env_text(name)) environment.emplace(name, std::move(*value));
  }
  return environment;
}

// The arguments are taken by value because the coroutine's frame then owns them, while a
// referenced object could be gone by the time the graph run resumes.
asio::awaitable<base::Result<void>> execute_bootstrap_graph(
    fs::path graphs_dir, std::string family_id, neural_executor::SharedSocketNucleation nucleation,
    bool tcp_only) {
  const fs::path path = graphs_dir / std::string(kBootstrapGraphFile);
  if (!metadata_readable(path)) {
    co_return base::ErrorChain::because(
        fmt::format("Bootstrap graph not found: {}", path.string()));
  }
  bootstrap_logger()->info("📋 Loading bootstrap graph: {}", path.string());
  auto graph = neural_graph::load_neural_graph_file(path);
  if (!graph) co_return graph.error();
  auto environment = bootstrap_environment(family_id);
  bootstrap_logger()->info("🧬 Creating graph executor with socket nucleation...");
  auto executor = neural_executor::NeuralExecutor::with_nucleation(
      std::move(*graph), std::move(environment), std::move(nucleation), tcp_only);
  // The context is completed before execute() is awaited, since "start" nodes depend on the
  // starter set here.
  executor.context.set_vantle_starter(neural_executor::capability_vantle_starter());
  executor.context.set_collective_query(neural_executor::family_collective_query());
  bootstrap_logger()->info("🚀 Executing bootstrap graph...");
  auto report = co_await executor.execute();
  // Two kinds of failure are kept apart: without a report the executor's error is passed on, while
  // a report with success false gives a fixed error and leaves its detail, if there is one, in the
  // log.
  if (!report) co_return report.error();
  if (!report->success) {
    bootstrap_logger()->error("❌ Bootstrap graph failed");
    if (report->error) bootstrap_logger()->error("   Error: {}", *report->error);
    co_return base::ErrorChain::because("Bootstrap graph execution failed");
  }
  bootstrap_logger()->info("✅ Bootstrap graph executed successfully");
  bootstrap_logger()->info("   Duration: {}ms", report->duration_ms);
  bootstrap_logger()->info("   Phases: {}", report->phases.size());
  co_return base::Result<void>();
}

asio::awaitable<void> run_bootstrap_mode(ServerHandle server) {
  bootstrap_logger()->info("🌱 === HALVEX BOOTSTRAP MODE ===");
  bootstrap_logger()->info("🌍 No existing ecosystem detected");
  bootstrap_logger()->info("🏗️  Creating ecosystem foundation...");
  co_await register_self(server);
  bootstrap_logger()->info("");
  bootstrap_logger()->info("🏰 Germinating Roduv Ozuvuz (ecosystem genesis)...");

  const fs::path path = server->graphs_dir / std::string(kBootstrapGraphFile);
  // A missing or unparsable graph is passed over silently here, because execute_bootstrap_graph
  // reads the same file again and returns the error. Loading comes before the run so that the
  // declared translations do not have to wait for the graph's nodes to finish.
  if (metadata_readable(path)) {
    if (auto graph = neural_graph::load_neural_graph_file(path)) {
      auto target = graph_translation_target(server);
      auto declared = neural_graph::declaring_graph(*graph);
      co_await capability_translation::load_translations_from_graph(std::move(target),
                                                                    std::move(declared));
    }
  }

  fs::path graphs_dir = server->graphs_dir;
  std::string family_id = server->family_id;
  auto nucleation = server->socket_nucleation;
  const auto genesis = co_await execute_bootstrap_graph(std::move(graphs_dir), std::move(family_id),
                                                        std::move(nucleation), server->tcp_only);
  if (!genesis) {
    bootstrap_logger()->error("❌ Bootstrap sequence failed: {}", genesis.error().message());
    bootstrap_logger()->error("   halvex will continue in bootstrap mode");
    bootstrap_logger()->error("   Manual intervention may be required");
  } else {
    bootstrap_logger()->info("✅ Roduv Ozuvuz genesis complete!");
    bootstrap_logger()->info("🔄 Transitioning to COORDINATED MODE...");
    const auto joined = co_await join_tower(server);
    if (!joined) {
      bootstrap_logger()->error("⚠️  Mode transition failed: {}", joined.error().message());
      bootstrap_logger()->warn("   Continuing in bootstrap mode (Roduv Ozuvuz may be unhealthy)");
    } else {
      // Reached only once the graph has run and the join has succeeded. The change is made under
      // the write lock, so a health report holding the read lock sees one mode throughout.
      server->operating_mode->write([](OperatingMode& mode) {
        mode = OperatingMode::Coordinated;
        bootstrap_logger()->info("✅ halvex now operating in COORDINATED MODE (gen 1)");
      });
    }
  }
  bootstrap_logger()->info("");
}

asio::awaitable<void> run_coordinated_mode(ServerHandle server) {
  bootstrap_logger()->info("🔄 === HALVEX COORDINATED MODE ===");
  bootstrap_logger()->info("🏰 Roduv Ozuvuz detected or explicit coordinated mode");
  bootstrap_logger()->info("🌍 Joining existing ecosystem");
  if (!ecosystem_bootstrap::explicit_coordinated_mode_requested()) {
    const auto joined = co_await join_tower(server);
    if (!joined) {
      bootstrap_logger()->warn("⚠️  Failed to establish ZRQN tunnel: {}",
                               joined.error().message());
      bootstrap_logger()->warn("   Operating without inherited security");
    }
  } else {
    bootstrap_logger()->info("📋 Explicit coordinated mode - vantles will auto-register");
    bootstrap_logger()->info("   Neural API will accept capability registrations dynamically");
  }
  // Runs after either branch and after a failed join too, so an unreachable tower does not stop
  // the server from registering its own capabilities.
  co_await register_self(server);
}

}  // namespace halvex::neural_api_server
