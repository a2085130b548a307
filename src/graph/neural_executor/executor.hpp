#pragma once

// The graph executor: one object per run of a neural graph. The run splits the graph's nodes into
// phases by their dependencies, runs the phases one after another and the nodes of a phase side by
// side (never more than `max_parallelism` at once), keeps every node's status and output in the
// run's context, writes a checkpoint before each phase when the context has a directory for it,
// rolls a failed deployment back when the graph asks for it, and files its records with a metrics
// recorder when it has one.

#include "base/error_chain.hpp"
#include "graph/neural_executor/execution_context.hpp"
#include "graph/neural_executor/metrics_recorder.hpp"
#include "graph/neural_graph/graph.hpp"
#include "routing/capability_call/gate_registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_executor {

// Capability name or capability domain -> the vantle that provides it, ahead of the built-in
// table; read by every node of a run, changed by none.
using ProviderOverrides = std::map<std::string, std::string>;
// The nodes of a run by id.
using NodeMap = std::map<std::string, std::shared_ptr<const neural_graph::GraphNode>>;

// A node that failed and why: `error` is the error's outermost message (what statuses, reports
// and clients see); `detail` the whole chain, for the log.
struct NodeFailure {
  std::string node_id;
  std::string error;
  std::string detail;

  friend bool operator==(const NodeFailure&, const NodeFailure&) = default;
};

// One phase that ran to its end. `completed` counts optional nodes that failed as well.
struct PhaseOutcome {
  std::vector<NodeFailure> failures;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t total = 0;
  std::uint64_t duration_ms = 0;
};

struct PhaseSummary {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t total = 0;
  std::uint64_t duration_ms = 0;

  friend bool operator==(const PhaseSummary&, const PhaseSummary&) = default;
};

// Told when a graph declares a genetics tier: the family's infrastructure was not checked
// against it, and the run went on.
struct GeneticsAdvisory {
  std::string required_tier;
  std::string message;
  bool verified = false;
};

struct ExecutionReport {
  std::string graph_id;
  bool success = true;
  std::vector<PhaseSummary> phases;          // phases that ran to their end, in order
  std::vector<std::string> completed_nodes;  // nodes that did not fail, phase by phase
  std::vector<NodeFailure> failed_nodes;     // phase by phase, in collection order
  std::optional<std::string> error;          // why the run failed
  std::uint64_t duration_ms = 0;
  std::optional<GeneticsAdvisory> genetics_advisory;
};

class NeuralExecutor {
 public:
  static constexpr std::size_t kMaxParallelism = 3;

  // The executor of one run of `graph` with the graph environment `env`: the gate registry and
  // the execution context are built from `env`; no metrics, no namespace, no provider overrides,
  // at most 3 nodes at once whatever the graph's own configuration says.
  static NeuralExecutor make(neural_graph::Graph graph, ExecutionContext::Env env);

  // The same, with the context placing vantle sockets through `nucleation` (shared, so the paths
  // the run assigns are the ones its owner sees afterwards) and, when `tcp_only`, giving the
  // vantles it starts TCP ports.
  static NeuralExecutor with_nucleation(neural_graph::Graph graph, ExecutionContext::Env env,
                                        SharedSocketNucleation nucleation, bool tcp_only);

  // Runs the graph to its end. Fails only when the nodes cannot be ordered into phases; every
  // other failure is told in the report. The context keeps the statuses and outputs afterwards.
  // The executor must outlive the await.
  boost::asio::awaitable<base::Result<ExecutionReport>> execute() const;

  // Runs the nodes of one phase concurrently and collects their results in the order they were
  // started. Fails, before any node starts, when the checkpoint cannot be written; and when a
  // node id is not in `nodes` or a node task ends abnormally (tasks already started are left to
  // finish on their own).
  boost::asio::awaitable<base::Result<PhaseOutcome>> execute_phase(
      std::size_t phase_index, const std::vector<std::string>& node_ids,
      const NodeMap& nodes) const;

  // One best-effort pass undoing what the completed nodes did, last node first: stops the
  // vantles that start nodes launched and withdraws the capabilities that registration nodes
  // declared. Failures are logged; the pass never fails.
  boost::asio::awaitable<void> rollback() const;

  neural_graph::Graph graph;
  ExecutionContext context;
  std::optional<std::string> metrics_namespace;
  std::shared_ptr<const capability_call::GateRegistry> gate_registry;
  std::shared_ptr<const ProviderOverrides> provider_overrides;
  std::size_t max_parallelism = kMaxParallelism;
  std::shared_ptr<MetricsRecorder> metrics;

 private:
  NeuralExecutor(neural_graph::Graph graph, ExecutionContext context,
                 std::shared_ptr<const capability_call::GateRegistry> gate_registry);

  // The name the run's metrics records are filed under: "{namespace}:{graph id}", or the id.
  std::string metrics_graph_name() const;
};

}  // namespace halvex::neural_executor
