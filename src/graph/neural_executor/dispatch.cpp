/*
 * Decides where a node runs and, when it runs here, which handler takes it. execute_node settles
 * the gate first: a named gate or one chosen from the collective view gets the node forwarded and
 * its answer returned at once. Otherwise the node is marked Running, its kind is worked out, and
 * run_kind compares that text with the known kinds in order. Output and error then pass back
 * through the secret mask. The context is handed on by value, and status changes reach the run
 * through the state it shares.
 */
#include "graph/neural_executor/dispatch.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_executor/capability_call_node.hpp"
#include "graph/neural_executor/capability_health_node.hpp"
#include "graph/neural_executor/cross_gate.hpp"
#include "graph/neural_executor/health_check_node.hpp"
#include "graph/neural_executor/health_sweep_node.hpp"
#include "graph/neural_executor/launch_node.hpp"
#include "graph/neural_executor/lineage_node.hpp"
#include "graph/neural_executor/log_nodes.hpp"
#include "graph/neural_executor/node_names.hpp"
#include "graph/neural_executor/node_params.hpp"
#include "graph/neural_executor/path_check_node.hpp"
#include "graph/neural_executor/phases.hpp"
#include "graph/neural_executor/registration_node.hpp"
#include "graph/neural_executor/rpc_call_node.hpp"
#include "graph/neural_executor/seed_node.hpp"
#include "graph/neural_executor/verification_node.hpp"
#include "host/node_identity.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;
using neural_graph::GraphNode;

std::shared_ptr<spdlog::logger> dispatch_logger() {
  return base::module_logger(base::log_targets::kNeuralExecutorDispatch);
}

// The gate names sorted, so that the unregistered-gate message reads the same on every run.
std::string quoted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return quoted_list(names);
}

// Whether a node of a kind no handler takes still names a capability to call.
bool names_a_capability(const GraphNode& node) {
  if (node.vantle && node.vantle->by_capability) return true;
  // Only the first entry of the list is looked at, so ["", "x"] does not count.
  return !node.capabilities.empty() && !node.capabilities.front().empty();
}

// The kind's handler; what no row takes is skipped or, naming a capability, called as one.
boost::asio::awaitable<base::Result<bj::value>> run_kind(
    const GraphNode& node, const std::string& kind, ExecutionContext context,
    const std::map<std::string, std::string>& provider_overrides) {
  // The starter is supplied by the run, not by this module, so a run without one fails such nodes
  // with a message instead of skipping them.
  if (kind == "start" || kind == "vantle_start") {
    const auto starter = context.vantle_starter();
    if (!starter) {
      co_return base::ErrorChain::because(
          fmt::format("Node '{}' cannot start a vantle: this run has no vantle starter", node.id));
    }
    co_return co_await (*starter)(node, context);
  }
  if (kind == "filesystem.check_exists") co_return co_await execute_path_check_node(node, context);
  // Handlers returned without co_await are plain functions: they finish before this coroutine
  // gives up its thread.
  if (kind == "report.deployment_success") co_return execute_report_node(node, context);
  if (kind == "register_only" || kind == "register_capabilities") {
    co_return execute_registration_node(node, context);
  }
  if (kind == "verification") co_return execute_verification_node(node, context);
  // The level lookup is also the test: a kind without a level falls through to the next
  // comparison.
  if (const auto level = log_node_level(kind)) co_return execute_log_node(node, context, *level);
  if (kind == "health_check" || kind == "health.check" || kind == "health.check_atomic") {
    co_return co_await execute_health_check_node(node, context);
  }
  if (kind == "lineage.verify_siblings")
    co_return co_await execute_lineage_verify_node(node, context);
  if (kind == "crypto.derive_child_seed")
    co_return co_await execute_derive_seed_node(node, context);
  if (kind == "capability_call") {
    co_return co_await execute_capability_call_node(node, context, provider_overrides);
  }
  if (kind == "vantle.launch") co_return co_await execute_vantle_launch_node(node, context);
  if (kind == "rpc_call") co_return co_await execute_rpc_call_node(node, context);
  if (kind == "health.check_all") co_return co_await execute_health_check_all_node(node, context);
  if (kind == "health.check_capability") {
    co_return co_await execute_health_check_capability_node(node, context);
  }
  // Stands after the named kinds, so an "rpc_call" node that also lists capabilities keeps its own
  // handler. An unknown kind "foo" with capabilities ["x"] ends up here.
  if (names_a_capability(node)) {
    dispatch_logger()->debug("Node '{}' has capability — dispatching as capability_call (was: {})",
                             node.id, kind);
    co_return co_await execute_capability_call_node(node, context, provider_overrides);
  }
  dispatch_logger()->warn("Unknown node type: {}, skipping", kind);
  // Skipping is a success with an output, so an unknown kind does not fail the node.
  co_return bj::object{{"skipped", true}};
}

void log_running_here(const GraphNode& node) {
  dispatch_logger()->info(
      "Daroruradu dispatch: no remote gate meets requirements for node '{}', executing locally",
      node.id);
}

// Converts between two structs of the same name in different namespaces. The fields are copied one
// by one, so a new requirement has no effect on gate selection until it is added here.
core::socket_discovery::ComputeRequirements requirements_of(
    const neural_graph::ComputeRequirements& declared) {
  core::socket_discovery::ComputeRequirements out;
  out.capability = declared.capability;
  out.min_vram_mb = declared.min_vram_mb;
  out.min_ram_gb = declared.min_ram_gb;
  out.min_cpu_cores = declared.min_cpu_cores;
  out.max_load = declared.max_load;
  return out;
}

// The remote gate the collective view chooses for the node, with the choice's line logged; none
// when the view cannot be asked or no registered remote gate qualifies.
boost::asio::awaitable<std::optional<std::pair<std::string, types::TransportEndpoint>>>
choose_collective_gate(const GraphNode& node, const ExecutionContext& context,
                       const capability_call::GateRegistry* gates) {
  const auto& query = context.collective_query();
  // Without a registry no gate id could be turned into an endpoint, so the family is not queried
  // at all.
  if (!query || gates == nullptr) co_return std::nullopt;
  auto collective = co_await (*query)(host::resolve_gate_id());
  // A failed query is not an error of the node: the caller sees no choice and runs the node here.
  if (!collective) co_return std::nullopt;
  const auto candidates = core::socket_discovery::select_gate_candidates(
      *collective, requirements_of(*node.compute_requirements));
  // Takes the first candidate, in the order the selection returned them, that is remote and
  // registered. With this gate first, then an unregistered "b", then a registered "c", the node
  // goes to "c".
  for (const auto& candidate : candidates) {
    if (candidate.gate->is_local) continue;
    const auto& gate_id = candidate.gate->gate_id;
    auto endpoint = gates->get_remote(gate_id);
    if (!endpoint) continue;
    dispatch_logger()->info("🧬 Daroruradu dispatch: node '{}' → gate '{}' (score={}, {})",
                            node.id, gate_id, candidate.score, candidate.reason);
    co_return std::make_pair(gate_id, std::move(*endpoint));
  }
  co_return std::nullopt;
}

}  // namespace

// The operation wins over the action, and the action over the node type. Only the action goes
// through the alias table; the other two are used as written, so they must match a kind in
// run_kind exactly.
std::string node_kind(const GraphNode& node) {
  if (node.operation) return node.operation->name;
  if (node.action) return std::string(normalize_node_type(*node.action));
  if (node.node_type) return *node.node_type;
  return "unknown";
}

boost::asio::awaitable<base::Result<bj::value>> execute_node(
    const GraphNode& node, ExecutionContext context,
    std::shared_ptr<const capability_call::GateRegistry> gates,
    std::shared_ptr<const std::map<std::string, std::string>> provider_overrides) {
  if (node.gate && *node.gate != "local") {
    if (*node.gate == "auto") {
      // An "auto" node without compute requirements runs here without the family being asked.
      if (node.compute_requirements) {
        auto chosen = co_await choose_collective_gate(node, context, gates.get());
        if (chosen) {
          // Forwarded nodes return before the Running mark below and without the "Node execution
          // failed" context; their errors carry the cross-gate message instead.
          co_return co_await dispatch_node_to_gate(node, std::move(chosen->second),
                                                   std::move(chosen->first));
        }
      }
      log_running_here(node);
    } else {
      // A missing registry is treated like one that does not know the name. Unlike "auto", a gate
      // asked for by name never falls back to running here.
      if (auto endpoint = gates ? gates->get_remote(*node.gate) : std::nullopt) {
        co_return co_await dispatch_node_to_gate(node, std::move(*endpoint), *node.gate);
      }
      co_return base::ErrorChain::because(fmt::format(
          "Node '{}' targets gate '{}' but it is not registered. Register it via [graph.env] "
          "(e.g. {} = \"tcp://host:port\") or use gate = \"local\" for explicit local "
          "execution. Known gates: {}",
          node.id, *node.gate, *node.gate,
          quoted_names(gates ? gates->gate_names() : std::vector<std::string>{})));
    }
  }

  const std::string kind = node_kind(node);
  dispatch_logger()->info("   ⚡ Executing node: {} (type: {})", node.id, kind);
  // Only the start is recorded in this function; it sets no final status. This and the reading of
  // the environment below must come before the context is moved into run_kind.
  context.set_node_status(node.id, NodeStatus::running());
  // A secret filled into the node's parameters goes to the vantle as it is; what comes back may
  // hold it again (a vantle that echoes its parameters, a server of ours that logs them). Every
  // kind's output and error pass through this one mask, and no log line shows the secret while
  // the node runs.
  const base::TextMask secrets = filled_secrets(node, context.env());
  // Held in this coroutine's frame, so it lasts across the await of the handler and ends when the
  // function returns.
  const base::LogMaskHold unlogged(secrets);
  // Static because run_kind takes the overrides by reference: both arms of the conditional below
  // are then lasting const maps, and neither is copied.
  static const std::map<std::string, std::string> kNoOverrides;
  auto result = co_await run_kind(node, kind, std::move(context),
                                  provider_overrides ? *provider_overrides : kNoOverrides);
  if (!result) {
    // The mask is applied to the handler's error first; the node id is put on top afterwards and
    // stays readable.
    co_return masked_error(std::move(result).error(), secrets)
        .context(fmt::format("Node execution failed: {}", node.id));
  }
  // Without secrets the output goes back untouched, sparing the masking pass.
  if (secrets.empty()) co_return result;
  co_return masked_output(*result, secrets);
}

}  // namespace halvex::neural_executor
