/*
 * Runs a neural graph from start to finish and reports how it went. execute() orders the nodes
 * into phases, awaits execute_phase for one phase at a time and folds each outcome into an
 * ExecutionReport, stopping at the first phase that fails. Statuses and outputs live in the
 * context, which rollback is given as well. Metrics come last, once the duration and the verdict
 * are settled.
 */
#include "graph/neural_executor/executor.hpp"

#include "base/asio/blocking.hpp"
#include "base/elapsed.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/graph_documents/enumerations.hpp"
#include "graph/neural_executor/phases.hpp"
#include "graph/neural_executor/rollback.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <set>
#include <utility>

namespace halvex::neural_executor {
namespace {

std::shared_ptr<spdlog::logger> executor_logger() {
  return base::module_logger(base::log_targets::kNeuralExecutor);
}

// Builds and logs the notice but checks nothing: `verified` keeps its default of false, and
// execute() goes on whatever the tier.
GeneticsAdvisory genetics_advisory(const neural_graph::Graph& graph,
                                   graph_documents::GeneticsTier tier) {
  GeneticsAdvisory advisory;
  advisory.required_tier = std::string(graph_documents::text_form(tier));
  advisory.message = fmt::format(
      "Graph declares genetics_tier '{}'; family infrastructure was not verified against Ferrox "
      "(pending genetics.tier_available). Deployment continues with this advisory.",
      advisory.required_tier);
  executor_logger()->warn(
      "Genetics tier preflight: family infrastructure not verified against declared tier "
      "(security provider genetics.tier_available pending) graph_id={} required_tier={}",
      graph.id, advisory.required_tier);
  return advisory;
}

}  // namespace

NeuralExecutor::NeuralExecutor(neural_graph::Graph graph, ExecutionContext context,
                               std::shared_ptr<const capability_call::GateRegistry> gate_registry)
    : graph(std::move(graph)),
      context(std::move(context)),
      gate_registry(std::move(gate_registry)),
      provider_overrides(std::make_shared<const ProviderOverrides>()) {}

NeuralExecutor NeuralExecutor::make(neural_graph::Graph graph, ExecutionContext::Env env) {
  // Built in a statement of its own because `env` is moved away in the next one; within a single
  // call the order of the arguments is unspecified and the registry could read an emptied map.
  auto gates = std::make_shared<const capability_call::GateRegistry>(
      capability_call::GateRegistry::from_graph_env(env));
  return NeuralExecutor(std::move(graph), ExecutionContext::make(std::move(env)), std::move(gates));
}

NeuralExecutor NeuralExecutor::with_nucleation(neural_graph::Graph graph, ExecutionContext::Env env,
                                               SharedSocketNucleation nucleation, bool tcp_only) {
  NeuralExecutor executor = make(std::move(graph), std::move(env));
  executor.context.set_socket_nucleation(std::move(nucleation));
  if (tcp_only) executor.context.set_tcp_only(true);
  return executor;
}

// With namespace "a" and graph id "g" the name is "a:g"; a namespace that is set but empty still
// gives ":g".
std::string NeuralExecutor::metrics_graph_name() const {
  if (metrics_namespace) return fmt::format("{}:{}", *metrics_namespace, graph.id);
  return graph.id;
}

boost::asio::awaitable<void> NeuralExecutor::rollback() const {
  co_await rollback_graph(graph, context);
}

boost::asio::awaitable<base::Result<ExecutionReport>> NeuralExecutor::execute() const {
  const auto log = executor_logger();
  log->info("🚀 Starting graph execution: {}", graph.id);
  const auto started = std::chrono::steady_clock::now();
  ExecutionReport report;
  report.graph_id = graph.id;
  if (graph.genetics_tier)
    report.genetics_advisory = genetics_advisory(graph, *graph.genetics_tier);

  auto phases = compute_execution_phases(graph);
  // No node has run yet, so there is nothing to roll back; no metrics are recorded, and an
  // advisory already placed in the report is dropped with it.
  if (!phases) co_return phases.error();

  NodeMap nodes;
  for (const auto& node : graph.nodes) {
    // When an id occurs twice, try_emplace keeps the first node.
    nodes.try_emplace(node.id, std::make_shared<const neural_graph::GraphNode>(node));
  }

  log->info("   Execution plan: {} phases", phases->size());
  for (std::size_t index = 0; index < phases->size(); ++index) {
    const auto& ids = (*phases)[index];
    log->info("📍 Phase {}/{}: {} nodes", index + 1, phases->size(), ids.size());
    auto outcome = co_await execute_phase(index, ids, nodes);
    // Without an outcome the report gets only the error for this phase, no summary and no node
    // ids, though the context may hold statuses of nodes that did start.
    if (!outcome) {
      log->error("❌ Phase {} failed: {}", index + 1, outcome.error().message());
      report.success = false;
      report.error = outcome.error().message();
    } else {
      report.phases.push_back(
          {outcome->completed, outcome->failed, outcome->total, outcome->duration_ms});
      // The set holds views into outcome->failures, so it must be done with before the loop
      // further down moves those strings away.
      std::set<std::string_view> failed;
      for (const auto& failure : outcome->failures) failed.insert(failure.node_id);
      for (const auto& id : ids) {
        if (!failed.contains(id)) report.completed_nodes.push_back(id);
      }
      for (auto& failure : outcome->failures) report.failed_nodes.push_back(std::move(failure));
      // Only a phase without failures leads on to the next. If one node fails in phase 2 of 3, the
      // error reads "Phase 2 failed: 1 nodes failed", phase 2 keeps its summary and phase 3 never
      // starts.
      if (outcome->failed == 0) continue;
      report.success = false;
      report.error = fmt::format("Phase {} failed: {} nodes failed", index + 1, outcome->failed);
    }
    if (graph.config.rollback_on_failure) {
      log->warn("🔄 Rolling back deployment...");
      co_await rollback();
    }
    break;
  }

  // Taken after any rollback, so the duration includes it.
  report.duration_ms = base::whole_ms_since(started);
  if (report.success) {
    log->info("✅ Graph execution complete: {} ms", report.duration_ms);
  } else {
    log->error("❌ Graph execution failed: {} ms", report.duration_ms);
  }
  if (metrics) {
    // A durable write to a file: on the blocking pool.
    auto record = [recorder = metrics, name = metrics_graph_name(), duration = report.duration_ms,
                   succeeded = report.success] {
      return recorder->record_execution(name, duration, succeeded, {});
    };
    const auto recorded = co_await base::on_blocking_pool(std::move(record));
    // A failure to record is only logged; the report is returned unchanged.
    if (!recorded) log->warn("Failed to record graph metrics: {}", recorded.error().message());
  }
  co_return report;
}

}  // namespace halvex::neural_executor
