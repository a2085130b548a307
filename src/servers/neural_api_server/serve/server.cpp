#include "servers/neural_api_server/serve/server.hpp"

#include "handlers/graph/execution.hpp"
#include "handlers/graph/recorded_execution.hpp"
#include "handlers/lifecycle/registration.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "host/env_settings.hpp"
#include "host/security_socket.hpp"
#include "host/system_paths.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"

#include <charconv>
#include <cstddef>
#include <system_error>
#include <utility>

namespace halvex::neural_api_server {

namespace {

std::shared_ptr<spdlog::logger> server_logger() {
  return base::module_logger(base::log_targets::kNeuralApiServerServer);
}

// The data directory, created when missing; none when it cannot be resolved or created. Each
// learned-routing file resolves it on its own, so one failing does not decide for the other.
std::optional<std::filesystem::path> data_dir_from_env() {
  auto paths = host::SystemPaths::from_env();
  if (!paths) return std::nullopt;
  return std::move(paths->data_dir);
}

// The living graph's bounds, its bytes of connections from kLivingGraphBytesVariable when that
// holds a whole number of bytes of at least 1 (a lowered bound lets a test fill the graph).
protocol_escalation::LivingGraphLimits living_graph_limits_from_env() {
  protocol_escalation::LivingGraphLimits limits;
  const auto text = host::env_text(protocol_escalation::kLivingGraphBytesVariable);
  if (!text) return limits;
  std::size_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || stop != end || value == 0) {
    server_logger()->warn("Ignoring {}={:?}: not a positive number of bytes; using {}",
                          protocol_escalation::kLivingGraphBytesVariable, *text,
                          limits.max_connection_bytes);
    return limits;
  }
  limits.max_connection_bytes = value;
  return limits;
}

// A niche deployment runs on the server's own graph handler, so that what it starts is listed
// and reachable like any other run of the server.
boost::asio::awaitable<base::Result<boost::json::value>> deploy_on_graph_handler(
    std::weak_ptr<NeuralApiServer> weak, std::string record_id, std::uint64_t total_phases,
    boost::json::value params) {
  const auto server = weak.lock();
  if (!server) co_return base::ErrorChain::because("The server is shutting down");
  co_return co_await graph_handlers::execute_graph_recorded(
      server->graph_handler, std::move(record_id), total_phases, std::move(params));
}

boost::asio::awaitable<base::Result<boost::json::value>> execute_on_graph_handler(
    std::weak_ptr<NeuralApiServer> weak, boost::json::value params) {
  const auto server = weak.lock();
  if (!server) co_return base::ErrorChain::because("The server is shutting down");
  co_return co_await graph_handlers::handle_graph_execute(server->graph_handler, std::move(params));
}

boost::asio::awaitable<base::Result<boost::json::value>> dispatch_signal_on_server(
    std::weak_ptr<NeuralApiServer> weak, boost::json::value params) {
  const auto server = weak.lock();
  if (!server) co_return base::ErrorChain::because("The server is shutting down");
  co_return co_await signal_handlers::handle_signal_dispatch(server->signal_handlers,
                                                             std::move(params));
}

// Binds the two lifecycle registrations to the server's lifecycle handlers: discovery's, which
// refreshes a vantle the manager already holds (the server's runs and topology's rescan), and
// the announcements', which replaces it.
void bind_lifecycle_registrations(NeuralApiServer& server) {
  server.lifecycle_register = [handlers = server.lifecycle_handlers](boost::json::object params) {
    return lifecycle_handlers::handle_lifecycle_register_found(handlers, std::move(params));
  };
  server.topology_handlers.register_found = server.lifecycle_register;
  server.announce_handlers.lifecycle_register =
      [handlers = server.lifecycle_handlers](boost::json::object params) {
        return lifecycle_handlers::handle_lifecycle_register(handlers, std::move(params));
      };
}

}  // namespace

std::shared_ptr<NeuralApiServer> NeuralApiServer::create_from_settings(
    std::filesystem::path graphs_dir, std::string family_id, std::filesystem::path socket_path) {
  // Logs the load outcome and the shadow-mode line itself.
  auto loaded = learned_routing::load_perceptron_weights(data_dir_from_env());
  learned_routing::RoutingPerceptron perceptron(loaded.weights);

  const auto store_dir = data_dir_from_env();
  auto weights = store_dir ? learned_routing::RoutingWeightStore::load(
                                 *store_dir / learned_routing::kRoutingWeightsFileName)
                           : learned_routing::RoutingWeightStore::in_memory();

  auto router =
      neural_router::NeuralRouter::create(family_id, std::move(weights), std::move(perceptron));
  return create(std::move(graphs_dir), std::move(family_id), std::move(socket_path),
                std::move(router));
}

std::shared_ptr<NeuralApiServer> NeuralApiServer::with_tcp_only(
    std::shared_ptr<NeuralApiServer> server, std::uint16_t port) {
  server_logger()->warn(
      "DEPRECATED: with_tcp_only() is a legacy pattern. Use Dual bind mode — transport resolved "
      "by atomic composition.");
  server->tcp_port = port;
  server->tcp_only = true;
  server->topology_handlers.discovery_scope.tcp_only = true;
  return server;
}

void NeuralApiServer::link_lifecycle(const std::shared_ptr<NeuralApiServer>& server,
                                     lifecycle_manager::LifecycleManager lifecycle) {
  lifecycle_handlers::LifecycleHandlers linked;
  linked.lifecycle = std::move(lifecycle);
  server->lifecycle_handlers = std::move(linked);
  server->composition_handlers.lifecycle = server->lifecycle_handlers.lifecycle;
  server->composition_handlers.topology_version = server->lifecycle_handlers.topology_version;
  server->nest_handlers.lifecycle = server->lifecycle_handlers.lifecycle;
  // The graph runs keep a vantle's socket path in the manager's table, so the linked manager's
  // table takes over, and it learns the server's own socket as the server's table had.
  server->socket_nucleation = server->lifecycle_handlers.lifecycle.socket_nucleation();
  server->socket_nucleation->write([&](host::SocketNucleation& nucleation) {
    nucleation.remember("neural-api", server->family_id, server->socket_path);
  });
  bind_lifecycle_registrations(*server);
  server->monitors_lifecycle = false;
}

std::shared_ptr<NeuralApiServer> NeuralApiServer::create(
    std::filesystem::path graphs_dir, std::string family_id, std::filesystem::path socket_path,
    std::shared_ptr<neural_router::NeuralRouter> router) {
  auto server = std::make_shared<NeuralApiServer>();
  if (graphs_dir.is_relative()) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) graphs_dir = cwd / graphs_dir;
  }
  server->graphs_dir = std::move(graphs_dir);
  server->family_id = std::move(family_id);
  server->socket_path = std::move(socket_path);
  server->router = std::move(router);
  server->living_graph = std::make_shared<protocol_escalation::LivingGraph>(
      server->family_id, living_graph_limits_from_env());
  // Forwarding records its calls in the living graph and takes the binary RPC where the graph
  // says a provider speaks it; attached here, before anything can forward.
  if (server->router) server->router->set_living_graph(server->living_graph);
  server->protocol_handlers.engine =
      std::make_shared<const protocol_escalation::ProtocolEscalationEngine>(server->living_graph);
  server->translations = std::make_shared<capability_translation::SharedTranslationRegistry>();
  server->capability_handlers.routing = {server->family_id, server->router, server->translations};
  server->graph_handler = graph_handlers::resolve_runtime_graphs_dir(
      server->graphs_dir, server->family_id, server->router, server->translations);
  server->graph_handler.neural_api_socket = server->socket_path;
  server->lifecycle_handlers.lifecycle =
      lifecycle_manager::LifecycleManager::make(server->family_id);
  server->lifecycle_handlers.workloads = [executions = server->graph_handler.executions] {
    return executions->read([](const auto& table) {
      lifecycle_handlers::WorkloadCounts counts;
      counts.total = table.size();
      for (const auto& [id, status] : table) {
        if (status.state == "running") ++counts.running;
      }
      return counts;
    });
  };
  server->composition_handlers.lifecycle = server->lifecycle_handlers.lifecycle;
  server->composition_handlers.socket_path = server->socket_path;
  server->composition_handlers.family_id = server->family_id;
  server->composition_handlers.translations = server->translations;
  server->composition_handlers.topology_version = server->lifecycle_handlers.topology_version;
  // A started composition's graph runs on the server's own graph handler, like "graph.execute".
  server->composition_handlers.execute_graph =
      [weak = std::weak_ptr<NeuralApiServer>(server)](boost::json::value params) {
        return execute_on_graph_handler(weak, std::move(params));
      };
  server->socket_nucleation = server->lifecycle_handlers.lifecycle.socket_nucleation();
  server->nest_handlers = {server->lifecycle_handlers.lifecycle, server->translations};
  // The deployer holds the server weakly: the server owns it.
  server->niche_handlers = {
      server->graphs_dir, server->family_id,
      [weak = std::weak_ptr<NeuralApiServer>(server)](
          std::string record_id, std::uint64_t total_phases, boost::json::value params) {
        return deploy_on_graph_handler(weak, std::move(record_id), total_phases, std::move(params));
      }};
  // The lifecycle registration follows with the server's own (bind_lifecycle_registrations).
  server->topology_handlers = {
      server->family_id,
      server->router,
      server->graphs_dir,
      [executions = server->graph_handler.executions] {
        return executions->read([](const auto& table) { return table.size(); });
      },
      {server->tcp_only},
      nullptr};
  // The signal handlers hold the server weakly too, and a capability call to a tier whose signal
  // graph exists is fired through them.
  server->signal_handlers = {
      server->graphs_dir, server->family_id,
      [weak = std::weak_ptr<NeuralApiServer>(server)](boost::json::value params) {
        return execute_on_graph_handler(weak, std::move(params));
      }};
  server->executor_handlers = {
      server->started_at,
      [sessions = server->graph_handler.sessions] {
        return sessions->read([](const auto& table) {
          std::vector<executor_handlers::SessionSnapshot> copies;
          copies.reserve(table.size());
          for (const auto& [id, session] : table) {
            copies.push_back(
                {id, session.graph_id, session.started_at,
                 session.state ? session.state() : continuous::SessionState::Starting});
          }
          return copies;
        });
      },
      [executions = server->graph_handler.executions] {
        return executions->read([](const auto& table) {
          std::vector<std::string> states;
          states.reserve(table.size());
          for (const auto& [id, status] : table) states.push_back(status.state);
          return states;
        });
      }};
  server->inference_handlers.router = server->router;
  server->inference_handlers.gates = server->capability_handlers.routing.gates;
  server->capability_handlers.graphs_dir = server->graphs_dir;
  server->capability_handlers.dispatch_signal =
      [weak = std::weak_ptr<NeuralApiServer>(server)](boost::json::value params) {
        return dispatch_signal_on_server(weak, std::move(params));
      };
  server->socket_nucleation->write([&](host::SocketNucleation& nucleation) {
    nucleation.remember("neural-api", server->family_id, server->socket_path);
  });
  bind_lifecycle_registrations(*server);
  server->gate_mode = core::method_gate::gate_mode_from_env();
  server->client_limits = host::client_wait_limits_from_env();
  server->reply_bound = core::ipc::reply_bound();
  server->security_provider_socket = host::token_verifier_socket();
  server->announce_handlers.router = server->router;
  server->announce_handlers.translations = server->translations;
  server->announce_handlers.security_socket = server->security_provider_socket;
  return server;
}

}  // namespace halvex::neural_api_server
