/*
 * Undoes the completed nodes of a graph run by sending the reverse call for the node types that
 * have one. The plan is computed again from the graph, flattened and walked backwards, and each
 * node's recorded output tells the helpers which vantle, socket or capabilities to name in the
 * call. The pass is best effort: a step that cannot be carried out is logged as a warning and the
 * walk goes on to the next node, so callers get no error back.
 */
#include "graph/neural_executor/rollback.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/redact.hpp"
#include "graph/neural_executor/file_metadata.hpp"
#include "graph/neural_executor/node_rpc.hpp"
#include "graph/neural_executor/phases.hpp"
#include "types/jsonrpc.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::shared_ptr<spdlog::logger> rollback_logger() {
  return base::module_logger(base::log_targets::kNeuralExecutorRollback);
}

// A text member of `value` when it is an object holding one; any other type counts as absent.
std::optional<std::string> text_member(const bj::value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const bj::value* member = value.get_object().if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

// The vantle a node acted on: what its output says, else what its config asked for.
std::optional<std::string> rolled_back_vantle(const neural_graph::GraphNode& node,
                                              const bj::value& output) {
  // The output comes first because it records what the run did. An output without a text "vantle",
  // such as the marker of a skipped optional node, falls through to the config.
  if (auto name = text_member(output, "vantle")) return name;
  const bj::value* configured = node.config.if_contains("vantle_name");
  if (configured != nullptr && configured->is_string()) {
    return std::string(configured->get_string());
  }
  return std::nullopt;
}

// The operation's name wins over the node type, and no alias is resolved: only what a node of
// exactly these types did is known well enough to undo.
std::string rollback_node_type(const neural_graph::GraphNode& node) {
  // An operation with an empty name counts as none. A node with operation "start" and another node
  // type is therefore rolled back as "start", while one with neither is "unknown" and gets no
  // reverse action.
  if (node.operation && !node.operation->name.empty()) return node.operation->name;
  if (node.node_type) return *node.node_type;
  return "unknown";
}

// Finds the vantle's name and socket, then asks it to stop through lifecycle.stop. Each early
// return leaves the vantle as it is and is logged, so the caller need not tell the outcomes apart.
asio::awaitable<void> stop_started_vantle(const ExecutionContext& context,
                                          const neural_graph::GraphNode& node,
                                          const bj::value& output) {
  const auto logger = rollback_logger();
  const auto vantle = rolled_back_vantle(node, output);
  if (!vantle) {
    logger->warn("Rollback: cannot resolve vantle name for node {} (lifecycle.stop skipped)",
                 node.id);
    co_return;
  }
  // The context is asked only when the node did not say: asking may record an assignment.
  auto reported = text_member(output, "socket");
  std::string socket;
  if (reported) {
    socket = std::move(*reported);
  } else if (auto assigned = context.socket_path_for(*vantle)) {
    socket = std::move(*assigned);
  } else {
    logger->warn("Rollback: {} for node {} (lifecycle.stop skipped)", assigned.error().message(),
                 node.id);
    co_return;
  }
  // With nothing at the path there is nobody to call, so the step ends here with its own message
  // instead of a failed call.
  if (!path_metadata_readable_now(socket)) {
    logger->warn("Rollback: socket {} not present for node {} — skipping lifecycle.stop", socket,
                 node.id);
    co_return;
  }
  auto request =
      types::JsonRpcRequest::make(base::SharedText(std::string("lifecycle.stop")), bj::object{});
  logger->info("Rollback: sending lifecycle.stop to {} for node {} (vantle {})", socket, node.id,
               *vantle);
  const auto reply = co_await call_node_rpc(socket, std::move(request), context.peer_at(socket));
  // The order of these tests matters: the reply may be dereferenced only once the call is known to
  // have succeeded, and a reported error is looked for before the reply is judged empty.
  if (!reply) {
    logger->warn("Rollback: lifecycle.stop failed for {}: {}", node.id, reply.error().message());
  } else if (const bj::value* error =
                 reply->is_object() ? reply->get_object().if_contains("error") : nullptr) {
    // The error text comes from the called process, so it passes through redact_secrets() before
    // it reaches the log.
    logger->warn("Rollback: lifecycle.stop error for node {}: {}", node.id,
                 bj::serialize(core::ipc::redact_secrets(*error)));
  } else if (auto empty = empty_reply_failure(*reply, socket)) {
    logger->warn("Rollback: lifecycle.stop failed for {}: {}", node.id, empty->message());
  } else {
    logger->info("Rollback: lifecycle.stop completed for {}", node.id);
  }
}

}  // namespace

// Withdraws what a registration node declared by sending capability.unregister to the neural-api
// socket. The context is held by value, but `node` and `output` are references that the caller
// must keep alive until the await ends.
asio::awaitable<void> unregister_node_capabilities(ExecutionContext context,
                                                   const neural_graph::GraphNode& node,
                                                   const bj::value& output) {
  const auto logger = rollback_logger();
  // The same fallback name that the registration node writes into its output, so both sides agree
  // when no name was configured.
  const std::string vantle = rolled_back_vantle(node, output).value_or("unknown");
  bj::array capabilities;
  if (output.is_object()) {
    if (const bj::value* registered = output.get_object().if_contains("registered");
        registered != nullptr && registered->is_array()) {
      for (const bj::value& element : registered->get_array()) {
        // Elements that are not text are dropped one by one: ["a", 1] withdraws just "a".
        if (element.is_string()) capabilities.push_back(element);
      }
    }
  }
  // The node's own list stands in when the output yields no names at all, whether "registered" is
  // absent, not an array, empty or without any text. A partly usable array is taken as it is and
  // not topped up.
  if (capabilities.empty()) {
    for (const std::string& capability : node.capabilities) capabilities.emplace_back(capability);
  }
  // A name of our own, always plain: the assignment is never refused.
  const std::string socket = context.socket_path_for("neural-api").value();
  if (!path_metadata_readable_now(socket)) {
    logger->warn(
        "Rollback: neural-api socket {} not present — skipping capability.unregister for {}",
        socket, node.id);
    co_return;
  }
  bj::object params;
  params["vantle"] = vantle;
  params["capabilities"] = std::move(capabilities);
  auto request = types::JsonRpcRequest::make(base::SharedText(std::string("capability.unregister")),
                                             std::move(params));
  logger->info("Rollback: sending capability.unregister for vantle {} (node {})", vantle, node.id);
  // The peer is fixed here, whereas lifecycle.stop asks the context which peer belongs to its
  // socket.
  const auto reply = co_await call_node_rpc(socket, std::move(request), NodePeer::kOwnServer);
  if (!reply) {
    logger->warn("Rollback: capability.unregister failed for {}: {}", node.id,
                 reply.error().message());
  } else if (const bj::value* error =
                 reply->is_object() ? reply->get_object().if_contains("error") : nullptr) {
    logger->warn("Rollback: capability.unregister error for {}: {}", node.id,
                 bj::serialize(core::ipc::redact_secrets(*error)));
  } else if (auto empty = empty_reply_failure(*reply, socket)) {
    logger->warn("Rollback: capability.unregister failed for {}: {}", node.id, empty->message());
  } else {
    logger->info("Rollback: capability.unregister completed for {}", node.id);
  }
}

// Awaits one node's reverse action before starting the next, so a dependent has been dealt with
// before the nodes it depends on. The graph and context must stay alive, and the graph unchanged,
// until the pass ends.
asio::awaitable<void> rollback_graph(const neural_graph::Graph& graph,
                                     const ExecutionContext& context) {
  const auto logger = rollback_logger();
  logger->info("🔄 Starting graph rollback (reverse topological order)");
  const auto phases = compute_execution_phases(graph);
  // Without a valid order nothing is undone, not even nodes that completed.
  if (!phases) {
    logger->warn("Rollback: topological sort failed: {}", phases.error().message());
    co_return;
  }
  std::vector<std::string> order;
  for (const auto& phase : *phases) order.insert(order.end(), phase.begin(), phase.end());
  // Phases [[a, b], [c]] flatten to a, b, c and are walked as c, b, a, so c goes before the nodes
  // it may depend on.
  std::reverse(order.begin(), order.end());

  // Each id's first node, found once rather than by a pass over the nodes per completed node.
  std::unordered_map<std::string_view, const neural_graph::GraphNode*> nodes;
  nodes.reserve(graph.nodes.size());
  // Keys and pointers refer into graph.nodes; nothing is copied.
  for (const auto& node : graph.nodes) nodes.try_emplace(node.id, &node);

  // A copy of the statuses, so the `output` references below stay valid across the awaits and
  // later status changes do not affect this pass.
  const std::map<std::string, NodeStatus> statuses = context.node_statuses();
  for (const std::string& id : order) {
    const auto status = statuses.find(id);
    // Nodes that failed or never ran are passed over. An optional node that failed and was skipped
    // is recorded as completed, so it does get past this test, with {"skipped": true} as its
    // output.
    if (status == statuses.end() || status->second.kind != NodeStatus::Kind::Completed) continue;
    const auto found = nodes.find(id);
    if (found == nodes.end()) continue;
    const neural_graph::GraphNode* node = found->second;
    const bj::value& output = status->second.output;
    const std::string type = rollback_node_type(*node);
    if (type == "start" || type == "vantle_start" || type == "vantle.launch") {
      co_await stop_started_vantle(context, *node, output);
    } else if (type == "register_capabilities") {
      co_await unregister_node_capabilities(context, *node, output);
    } else if (type == "rpc_call" || type == "capability_call") {
      // The effect of an arbitrary call is unknown here, so it is reported at info level to show
      // that it still stands.
      logger->info("Rollback: node {} ({}) — RPC/capability calls are not reversed", id, type);
    } else {
      logger->debug("Rollback: node {} ({}) — no reverse action", id, type);
    }
  }
  // Also logged when single steps failed: it marks the end of the walk, not that everything was
  // undone.
  logger->info("🔄 Rollback pass complete");
}

}  // namespace halvex::neural_executor
