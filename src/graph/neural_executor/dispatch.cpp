#include "graph/neural_executor/dispatch.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_executor/log_nodes.hpp"
#include "graph/neural_executor/node_names.hpp"
#include "graph/neural_executor/path_check_node.hpp"
#include "graph/neural_executor/registration_node.hpp"
#include "graph/neural_executor/verification_node.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace json = boost::json;
using neural_graph::GraphNode;

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kNeuralExecutorDispatch);
}

// `["a", "b"]`: the gate names as the unregistered-gate message lists them, sorted so that the
// message reads the same on every run.
std::string quoted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

// The kinds whose handlers come with the node-call work (launching by name, health checks, seed
// and lineage requests, method and capability calls). A node of such a kind fails and says so:
// an invented output would let a deployment look done when nothing ran.
constexpr std::array<std::string_view, 10> kKindsNotYetBuilt = {
    "vantle.launch",          "health_check",           "health.check",
    "health.check_atomic",    "health.check_all",       "health.check_capability",
    "lineage.verify_siblings", "crypto.derive_child_seed", "rpc_call",
    "capability_call"};

base::ErrorChain not_yet_built(std::string_view node_id, std::string_view what) {
  return base::ErrorChain::because(
      fmt::format("Node '{}' needs {}, which this build does not have yet", node_id, what));
}

bool is_not_yet_built(std::string_view kind) {
  for (const auto candidate : kKindsNotYetBuilt) {
    if (candidate == kind) return true;
  }
  return false;
}

// Whether a node of a kind no handler takes still names a capability to call.
bool names_a_capability(const GraphNode& node) {
  if (node.vantle && node.vantle->by_capability) return true;
  return !node.capabilities.empty() && !node.capabilities.front().empty();
}

// The kind's handler; what no row takes is skipped or, naming a capability, called as one.
boost::asio::awaitable<base::Result<json::value>> run_kind(const GraphNode& node,
                                                           const std::string& kind,
                                                           ExecutionContext context) {
  if (kind == "start" || kind == "vantle_start") {
    const auto starter = context.vantle_starter();
    if (!starter) co_return not_yet_built(node.id, "a vantle starter");
    co_return co_await (*starter)(node, context);
  }
  if (kind == "filesystem.check_exists") co_return co_await execute_path_check_node(node, context);
  if (kind == "report.deployment_success") co_return execute_report_node(node, context);
  if (kind == "register_only" || kind == "register_capabilities") {
    co_return execute_registration_node(node, context);
  }
  if (kind == "verification") co_return execute_verification_node(node, context);
  if (const auto level = log_node_level(kind)) co_return execute_log_node(node, context, *level);
  if (is_not_yet_built(kind)) co_return not_yet_built(node.id, kind);
  if (names_a_capability(node)) {
    logger()->debug("Node '{}' has capability — dispatching as capability_call (was: {})",
                    node.id, kind);
    co_return not_yet_built(node.id, "capability_call");
  }
  logger()->warn("Unknown node type: {}, skipping", kind);
  co_return json::object{{"skipped", true}};
}

}  // namespace

std::string node_kind(const GraphNode& node) {
  if (node.operation) return node.operation->name;
  if (node.action) return std::string(normalize_node_type(*node.action));
  if (node.node_type) return *node.node_type;
  return "unknown";
}

boost::asio::awaitable<base::Result<json::value>> execute_node(
    const GraphNode& node, ExecutionContext context,
    std::shared_ptr<const capability_call::GateRegistry> gates,
    std::shared_ptr<const std::map<std::string, std::string>> provider_overrides) {
  (void)provider_overrides;  // read by the capability-call node
  if (node.gate && *node.gate != "local") {
    if (*node.gate == "auto") {
      if (node.compute_requirements) co_return not_yet_built(node.id, "Daroruradu dispatch");
      logger()->info(
          "Daroruradu dispatch: no remote gate meets requirements for node '{}', executing "
          "locally",
          node.id);
    } else {
      if (gates && gates->get_remote(*node.gate)) {
        co_return not_yet_built(node.id, fmt::format("cross-gate dispatch to '{}'", *node.gate));
      }
      co_return base::ErrorChain::because(fmt::format(
          "Node '{}' targets gate '{}' but it is not registered. Register it via [graph.env] "
          "(e.g. {} = \"tcp://host:port\") or use gate = \"local\" for explicit local "
          "execution. Known gates: {}",
          node.id, *node.gate, *node.gate, quoted_names(gates ? gates->gate_names()
                                                                : std::vector<std::string>{})));
    }
  }

  const std::string kind = node_kind(node);
  logger()->info("   ⚡ Executing node: {} (type: {})", node.id, kind);
  context.set_node_status(node.id, NodeStatus::running());
  auto result = co_await run_kind(node, kind, std::move(context));
  if (!result) co_return std::move(result).error().context(
      fmt::format("Node execution failed: {}", node.id));
  co_return result;
}

}  // namespace halvex::neural_executor
