#include "handlers/graph/execution.hpp"

#include "handlers/graph/continuous.hpp"
#include "handlers/graph/execute_pipeline.hpp"
#include "handlers/graph/graph_helpers.hpp"
#include "handlers/graph/metrics_recording.hpp"

#include "base/asio/blocking.hpp"
#include "base/encoding.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/plain_name.hpp"
#include "base/toml_text.hpp"
#include "base/unicode_text.hpp"
#include "base/utc_time.hpp"
#include "core/ipc/own_endpoint.hpp"
#include "graph/neural_executor/executor.hpp"
#include "graph/neural_graph/json_decoding.hpp"
#include "graph/neural_graph/parsing.hpp"
#include "host/env_settings.hpp"
#include "host/system_paths.hpp"
#include "routing/capability_translation/registry_bound.hpp"
#include "routing/neural_router/router.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <utility>

namespace halvex::graph_handlers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bj = boost::json;
using base::ErrorChain;

namespace {

constexpr std::string_view kCapabilityRegistryFile = "config/capability_registry.toml";
constexpr std::string_view kCrossGatePrefix = "cross_gate_";

std::shared_ptr<spdlog::logger> execute_logger() {
  return base::module_logger(base::log_targets::kHandlersGraphExecute);
}

// The members of `object` under `key` whose values are non-empty texts.
StringMap text_members(const bj::object* object, std::string_view key) {
  StringMap out;
  const bj::value* member = object ? object->if_contains(key) : nullptr;
  if (member == nullptr || !member->is_object()) return out;
  for (const auto& [name, value] : member->get_object()) {
    if (value.is_string() && !value.get_string().empty()) {
      out.emplace(std::string(name), std::string(value.get_string()));
    }
  }
  return out;
}

std::string provider_of(const neural_graph::GraphNode& node) {
  if (node.vantle && node.vantle->by_name) return *node.vantle->by_name;
  return node.id;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A secret made once per process when the environment gives none; it is never logged.
const std::string& process_jwt_secret() {
  static const std::string secret = [] {
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (got > 0) filled += static_cast<std::size_t>(got);
    }
    return base::hex_encode(bytes);
  }();
  return secret;
}

std::string jwt_secret() {
  for (const char* name : {"HALVEX_JWT_SECRET", "JWT_SECRET"}) {
    if (auto value = host::env_text(name)) return *value;
  }
  execute_logger()->warn(
      "No JWT secret in the environment; using a random one for this process. Set "
      "HALVEX_JWT_SECRET for production");
  return process_jwt_secret();
}

std::string socket_dir() {
  if (auto paths = host::SystemPaths::from_env()) {
    return base::utf8_lossy(paths->runtime_dir.native());
  }
  if (auto value = host::env_text("HALVEX_SOCKET_DIR")) return *value;
  return "/run/vellix";
}

// The socket of a node's provider in a family, as its translations and registrations name it.
std::string provider_socket(const std::string& provider, const std::string& family_id) {
  return fmt::format("{}/{}-{}.sock", runtime_socket_dir(), provider, family_id);
}

// Why the node's names cannot be registered, checked as every registration checks its own: the
// provider or a name made from a capability longer than a registry entry keeps. None when they
// can.
std::optional<std::string> oversized_names(const neural_graph::GraphNode& node,
                                           const std::string& provider) {
  const types::RegisteredText texts[] = {{"provider", provider}};
  if (auto refused = types::oversized_text_refusal(texts)) return refused;
  // The semantic name is the longest of the names made from a capability.
  std::vector<std::string> semantic_names;
  semantic_names.reserve(node.capabilities.size());
  for (const std::string& capability : node.capabilities) {
    semantic_names.push_back(fmt::format("{}.default", capability));
  }
  return types::oversized_text_refusal("capability", semantic_names);
}

// The same for the socket a node's registrations name.
std::optional<std::string> oversized_socket(const std::string& socket) {
  const types::RegisteredText texts[] = {{"socket", socket, types::kMaxRegisteredEndpointBytes}};
  return types::oversized_text_refusal(texts);
}

// Records the translations the graph's nodes imply, as one registration: none of them when the
// registry has no room for the names it does not hold yet (its refusal).
std::optional<ErrorChain> register_graph_translations(const GraphHandler& handler,
                                                      const neural_graph::Graph& graph) {
  const auto log = execute_logger();
  log->info("📝 Loading capability translations from graph...");
  std::vector<GraphTranslation> translations;
  for (const auto& node : graph.nodes) {
    if (node.capabilities.empty()) continue;
    const std::string provider = provider_of(node);
    const std::string socket = provider_socket(provider, handler.family_id);
    auto problem = base::plain_name_problem("provider", provider);
    if (!problem) problem = oversized_names(node, provider);
    if (!problem) problem = oversized_socket(socket);
    // A provider whose socket is one of the gate's own would be the gate itself.
    if (!problem)
      problem =
          core::ipc::own_endpoint_refusal(types::TransportEndpoint(types::UnixSocket{socket}));
    if (problem) {
      log->warn("   Not registering the capabilities of node {}: {}", node.id, *problem);
      continue;
    }
    for (const std::string& capability : node.capabilities) {
      translations.push_back({fmt::format("{}.default", capability), provider,
                              fmt::format("{}.invoke", capability), socket});
    }
  }
  auto refused =
      register_graph_translations_at_once(handler, translations, *log, "   Registering: ");
  if (!refused) log->info("✅ Capability translations loaded");
  return refused;
}

asio::awaitable<void> register_deployed_capabilities(
    const std::shared_ptr<neural_router::NeuralRouter>& router, const neural_graph::Graph& graph,
    const std::string& family_id) {
  const auto log = execute_logger();
  log->info("📝 Registering capabilities from deployed graph...");
  // The whole graph as one batch: one copy of the router's registry for the deployment. Each
  // line follows the registrations.
  struct Deployed {
    const std::string* capability;
    std::string provider;
    std::string socket;
  };
  std::vector<Deployed> deployed;
  std::vector<types::CapabilityRegistration> registrations;
  for (const auto& node : graph.nodes) {
    if (node.capabilities.empty()) continue;
    const std::string provider = provider_of(node);
    // Told already when the translations were loaded.
    if (!base::is_plain_name(provider) || oversized_names(node, provider)) continue;
    const std::string socket = provider_socket(provider, family_id);
    // The run's family may make a socket longer than the translations' one.
    if (auto problem = oversized_socket(socket)) {
      log->warn("   Not registering the capabilities of node {}: {}", node.id, *problem);
      continue;
    }
    for (const std::string& capability : node.capabilities) {
      if (router) {
        registrations.push_back(
            {capability, provider, types::UnixSocket{socket}, "graph_deployment"});
      }
      deployed.push_back({&capability, provider, socket});
    }
  }
  // The registry's insert refuses what it may not hold (a provider socket that is one of the
  // gate's own, say) and says so; only what it took is told as registered.
  std::vector<bool> refused(deployed.size(), false);
  if (router) {
    const neural_router::RegistrationRefusals refusals =
        co_await router->register_capabilities(std::move(registrations));
    for (const auto& refusal : refusals) refused[refusal.index] = true;
  }
  for (std::size_t i = 0; i < deployed.size(); ++i) {
    if (refused[i]) continue;
    log->info("   ✅ {} → {} @ {}", *deployed[i].capability, deployed[i].provider,
              deployed[i].socket);
  }
}

// An executor prepared as every run these handlers start: the server's socket and vantle
// starter, and the capability providers of the registry file.
asio::awaitable<neural_executor::NeuralExecutor> prepared_executor(const GraphHandler& handler,
                                                                   neural_graph::Graph graph,
                                                                   StringMap env) {
  // Named, not a temporary of the co_await expression: the compiler mishandles closure
  // temporaries there.
  auto load = [] { return load_capability_provider_map(std::string(kCapabilityRegistryFile)); };
  auto providers = co_await base::on_blocking_pool(std::move(load));
  auto executor = neural_executor::NeuralExecutor::make(std::move(graph), std::move(env));
  prepare_run_context(handler, executor.context);
  executor.provider_overrides =
      std::make_shared<const neural_executor::ProviderOverrides>(std::move(providers));
  co_return executor;
}

struct RunRequest {
  std::string family_id;
  neural_graph::Graph graph;
  std::string execution_id;
  std::optional<std::string> metrics_namespace;
  StringMap request_env;
  StringMap signal_params;
};

// The run's task. It holds its own copy of the handler state (shared registries, router), so it
// outlives the request, the connection and the handler value it was started from. The run files
// its records in the server's shared metrics store; when the store cannot be opened the run goes
// on without records.
asio::awaitable<void> run_graph_execution(GraphHandler handler, RunRequest run) {
  StringMap env =
      build_execution_env(run.family_id, run.graph.env, run.request_env, run.signal_params);
  const std::string family = env.at("FAMILY_ID");
  const neural_graph::Graph graph = run.graph;
  auto executor = co_await prepared_executor(handler, std::move(run.graph), std::move(env));
  if (run.metrics_namespace) executor.metrics_namespace = run.metrics_namespace;
  if (auto store = co_await shared_metrics_store(handler)) {
    executor.metrics = std::make_shared<StoreMetricsRecorder>(std::move(*store));
  }

  const auto started = std::chrono::steady_clock::now();
  auto report = co_await executor.execute();
  if (!report) {
    const std::string error = fmt::format("Execution failed: {}", report.error().message());
    handler.executions->write([&](auto& records) {
      auto found = records.find(run.execution_id);
      if (found == records.end()) return;
      found->second.state = "failed";
      found->second.duration_ms = elapsed_ms(started);
      found->second.error = error;
      keep_recorded_share(found->second);
    });
    co_return;
  }
  if (report->success) co_await register_deployed_capabilities(handler.router, graph, family);
  handler.executions->write([&](auto& records) {
    auto found = records.find(run.execution_id);
    if (found == records.end()) return;
    ExecutionStatus& status = found->second;
    status.state = report->success ? "completed" : "failed";
    status.completed_nodes = report->completed_nodes;
    status.completed_nodes_omitted = 0;
    status.failed_nodes.clear();
    status.failed_nodes_omitted = 0;
    for (const auto& failure : report->failed_nodes) status.failed_nodes.push_back(failure.node_id);
    status.duration_ms = elapsed_ms(started);
    status.error = report->error;
    keep_recorded_share(status);
  });
}

// A run task that ends abnormally still ends its record: one left "running" would never be
// dropped and would count against the bound for ever.
void end_abnormal_run(const std::shared_ptr<ExecutionRegistry>& executions,
                      const std::string& execution_id, std::exception_ptr thrown) {
  if (!thrown) return;
  std::string reason = "Graph execution task ended abnormally";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    reason = fmt::format("{}: {}", reason, error.what());
  } catch (...) {
  }
  execute_logger()->error("{}", reason);
  executions->write([&](auto& records) {
    auto found = records.find(execution_id);
    if (found == records.end() || found->second.finished()) return;
    found->second.state = "failed";
    found->second.error = reason;
    keep_recorded_share(found->second);
  });
}

// A node another gate hands over: run as a graph of that one node, within the request. Its
// output is the answer; its failure is the request's error.
asio::awaitable<base::Result<bj::value>> run_cross_gate_node(const GraphHandler& handler,
                                                             const std::string& graph_id,
                                                             const std::string& family,
                                                             const bj::value& nodes) {
  const bj::array* list = nodes.if_array();
  if (list == nullptr || list->size() != 1) {
    co_return ErrorChain::because(
        fmt::format("Cross-gate graph '{}' must carry exactly one node", graph_id));
  }
  auto node = neural_graph::read_graph_node(list->front());
  if (!node) {
    co_return ErrorChain::because(node.error().message)
        .context(fmt::format("Invalid node in cross-gate graph '{}'", graph_id));
  }
  neural_graph::Graph graph;
  graph.id = graph_id;
  graph.version = "1.0.0";
  graph.nodes.push_back(std::move(*node));
  const std::string node_id = graph.nodes.front().id;
  execute_logger()->info("🌉 Running node {} for another gate ({})", node_id, graph_id);

  auto executor = co_await prepared_executor(handler, std::move(graph),
                                             build_execution_env(family, {}, {}, {}));
  auto report = co_await executor.execute();
  if (!report) co_return std::move(report).error();
  if (!report->failed_nodes.empty()) {
    const auto& failure = report->failed_nodes.front();
    // The whole chain: the asking gate sees only this message, and "Node execution failed"
    // alone would not tell it why.
    execute_logger()->warn("Cross-gate node {} failed: {}", node_id, failure.detail);
    co_return ErrorChain::because(failure.detail.empty() ? failure.error : failure.detail);
  }
  if (!report->success) {
    co_return ErrorChain::because(report->error.value_or("Cross-gate execution failed"));
  }
  co_return executor.context.output_of(node_id).value_or(bj::value(nullptr));
}

std::string_view model_text(const neural_graph::Graph& graph) {
  if (!graph.composition_model) return "default";
  return graph.composition_model == neural_graph::CompositionModel::vellix ? "vellix" : "nucleated";
}

std::atomic<std::uint64_t> next_sequence{1};

}  // namespace

StringMap build_execution_env(const std::string& family_id, const StringMap& graph_env,
                              const StringMap& request_env, const StringMap& signal_params) {
  StringMap env;
  env.emplace("FAMILY_ID", family_id);
  env.emplace("UID", std::to_string(::getuid()));
  env.emplace("SOCKET_DIR", socket_dir());
  env.emplace("JWT_SECRET", jwt_secret());
  for (const auto& [key, value] : graph_env) env.emplace(key, value);
  for (const auto& [key, value] : request_env) env.insert_or_assign(key, value);
  for (const auto& [key, value] : signal_params) env.emplace(key, value);
  return env;
}

StringMap load_capability_provider_map(const std::string& path) {
  StringMap out;
  auto text = base::read_utf8_file(path);
  if (!text) {
    const auto& error = text.error();
    execute_logger()->warn("Failed to load capability_registry.toml: {} — using empty registry",
                           error.io ? error.io.message() : error.message);
    return out;
  }
  auto table = base::parse_toml(*text, path);
  if (!table) {
    execute_logger()->warn("Failed to load capability_registry.toml: {} — using empty registry",
                           table.error().description);
    return out;
  }
  const toml::table* domains = (*table)["domains"].as_table();
  if (domains == nullptr) return out;
  // toml++ keeps a table's keys ordered, so the last domain in key order wins a shared name.
  for (const auto& [key, node] : *domains) {
    const toml::table* domain = node.as_table();
    if (domain == nullptr) continue;
    const auto provider = (*domain)["provider"].value<std::string>();
    if (!provider || provider->empty() || *provider == "*") continue;
    const toml::array* capabilities = (*domain)["capabilities"].as_array();
    if (capabilities == nullptr) continue;
    for (const auto& element : *capabilities) {
      if (const auto capability = element.value<std::string>()) {
        out.insert_or_assign(*capability, *provider);
      }
    }
  }
  return out;
}

std::uint64_t next_execution_sequence() { return next_sequence.fetch_add(1); }

base::Result<void> insert_execution(ExecutionRegistry& executions, ExecutionStatus status) {
  keep_recorded_share(status);
  return executions.write(
      [&](std::map<std::string, ExecutionStatus>& records) -> base::Result<void> {
        if (!records.contains(status.execution_id) && records.size() >= kMaxExecutions) {
          auto oldest = records.end();
          for (auto it = records.begin(); it != records.end(); ++it) {
            if (!it->second.finished()) continue;
            if (oldest == records.end() || it->second.sequence < oldest->second.sequence)
              oldest = it;
          }
          if (oldest == records.end())
            return ErrorChain::because("Too many graph executions running");
          records.erase(oldest);
        }
        records.insert_or_assign(status.execution_id, std::move(status));
        return {};
      });
}

asio::awaitable<base::Result<bj::value>> handle_graph_execute(const GraphHandler& handler,
                                                              bj::value params) {
  auto id = require_graph_id(params);
  if (!id) co_return std::move(id).error();
  const std::string graph_id = std::move(*id);
  const bj::object* object = &params.get_object();
  const bj::value* family_value = object->if_contains("family_id");
  const std::string family = family_value && family_value->is_string()
                                 ? std::string(family_value->get_string())
                                 : handler.family_id;

  if (graph_id.starts_with(kCrossGatePrefix)) {
    if (const bj::value* nodes = object->if_contains("nodes")) {
      co_return co_await run_cross_gate_node(handler, graph_id, family, *nodes);
    }
  }

  // A request that names the graph's file (`deploy` does) runs that file, wherever it lies;
  // otherwise the id is looked up in the server's graph directories.
  std::optional<fs::path> file;
  if (auto named = named_graph_path(*object)) {
    if (!*named) co_return std::move(*named).error();
    file = std::move(**named);
  } else {
    auto find = [&handler, graph_id] { return find_graph_file(handler, graph_id); };
    file = co_await base::on_blocking_pool(std::move(find));
  }
  if (!file) {
    co_return ErrorChain::because(
        fmt::format("Graph '{}' not found in nucleus ({}) or runtime ({})", graph_id,
                    base::utf8_lossy(handler.graphs_dir.native()),
                    base::utf8_lossy(handler.runtime_graphs_dir.native())));
  }
  const auto log = execute_logger();
  log->info("🔍 Loading graph: {}", graph_id);
  log->debug("   Graph path: {}", base::utf8_lossy(file->native()));
  auto read = [path = *file] { return neural_graph::load_neural_graph_file(path); };
  auto loaded = co_await base::on_blocking_pool(std::move(read));
  if (!loaded) {
    co_return std::move(loaded.error())
        .context(fmt::format("Failed to load graph from: {}", base::utf8_lossy(file->native())));
  }
  neural_graph::Graph graph = std::move(*loaded);
  log->info("✅ Graph loaded: {} (version: {}, {} nodes, coordination: {}, model: {})", graph.id,
            graph.version, graph.nodes.size(), graph.coordination.value_or("sequential"),
            model_text(graph));

  if (graph.composition_model == neural_graph::CompositionModel::vellix) {
    if (auto vellix = validate_vellix_composition(graph.nodes); !vellix) co_return vellix.error();
  }

  if (graph.is_continuous()) {
    log->info("🔄 Graph is continuous — redirecting to start_continuous");
    auto started = handle_graph_start_continuous(handler, params);
    co_return co_await std::move(started);
  }
  if (graph.coordination == "pipeline") {
    log->info("🔗 Graph is pipeline — redirecting to execute_pipeline");
    bj::value forwarded = params;  // g++12 temps
    co_return co_await handle_graph_execute_pipeline(handler, std::move(forwarded));
  }

  if (auto refused = register_graph_translations(handler, graph)) co_return std::move(*refused);

  ExecutionStatus status;
  status.execution_id = run_id(graph_id, base::now_utc(), false);
  const std::string started_at = start_time_text(base::now_utc());
  status.total_phases = graph.nodes.size();
  status.sequence = next_execution_sequence();
  const std::string execution_id = status.execution_id;
  if (auto inserted = insert_execution(*handler.executions, std::move(status)); !inserted) {
    co_return std::move(inserted).error();
  }

  RunRequest run;
  run.family_id = family;
  run.graph = std::move(graph);
  run.execution_id = execution_id;
  if (const bj::value* context = object->if_contains("signal_context");
      context && context->is_object()) {
    const bj::value* ns = context->get_object().if_contains("metrics_namespace");
    if (ns && ns->is_string()) run.metrics_namespace = std::string(ns->get_string());
    run.signal_params = text_members(&context->get_object(), "params");
  }
  run.request_env = text_members(object, "env");
  // Named first: this compiler mishandles a capturing closure built inside the call expression
  // of a coroutine (it destroys the capture twice).
  auto on_end = [executions = handler.executions, execution_id](std::exception_ptr thrown) {
    end_abnormal_run(executions, execution_id, std::move(thrown));
  };
  const auto loop = co_await asio::this_coro::executor;
  asio::co_spawn(loop, run_graph_execution(handler, std::move(run)), std::move(on_end));

  co_return bj::object{
      {"execution_id", execution_id}, {"graph_id", graph_id}, {"started_at", started_at}};
}

asio::awaitable<base::Result<bj::value>> handle_graph_status(const GraphHandler& handler,
                                                             bj::value params) {
  if (params.is_null()) co_return ErrorChain::because("Missing parameters");
  const bj::object* object = params.if_object();
  const bj::value* id = object ? object->if_contains("execution_id") : nullptr;
  if (id == nullptr || !id->is_string()) co_return ErrorChain::because("Missing execution_id");
  const std::string execution_id(id->get_string());

  auto record = handler.executions->read(
      [&](const std::map<std::string, ExecutionStatus>& records) -> std::optional<bj::value> {
        auto found = records.find(execution_id);
        if (found == records.end()) return std::nullopt;
        return found->second.to_json_value();
      });
  if (record) co_return std::move(*record);

  auto session = handler.sessions->read(
      [&](const std::map<std::string, ContinuousSession>& sessions) -> std::optional<bj::value> {
        auto found = sessions.find(execution_id);
        if (found == sessions.end()) return std::nullopt;
        const ContinuousSession& held = found->second;
        const SessionState state = held.state ? held.state() : SessionState::Stopped;
        return bj::object{{"continuous", true},
                          {"execution_id", execution_id},
                          {"graph_id", held.graph_id},
                          {"started_at", held.started_at},
                          {"state", continuous::status_text(state)}};
      });
  if (session) co_return std::move(*session);
  co_return ErrorChain::because(fmt::format("Execution not found: {}", execution_id));
}

}  // namespace halvex::graph_handlers
