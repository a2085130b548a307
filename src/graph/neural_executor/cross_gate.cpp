/*
 * Builds a "graph.execute" request around a single node, sends it to another gate and waits for
 * the reply. The request is made by a separate pure function, so its shape can be checked without
 * a connection.
 */
#include "graph/neural_executor/cross_gate.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/atomic_client.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;

std::shared_ptr<spdlog::logger> cross_gate_logger() {
  return base::module_logger(base::log_targets::kNeuralExecutorDispatch);
}

constexpr std::chrono::seconds kCrossGateTimeout{30};

}  // namespace

bj::value cross_gate_request_params(const neural_graph::GraphNode& node,
                                    const std::string& gate_name) {
  std::string kind = "capability_call";
  if (node.operation) {
    kind = node.operation->name;
  } else if (node.node_type) {
    kind = *node.node_type;
  }
  // Both arms are JSON values, so the conditional has one type; a node without an operation sends
  // null.
  bj::value params = node.operation ? bj::value(node.operation->params) : bj::value(nullptr);
  // The dependencies are left empty because the nodes they name are not part of the one-node
  // graph.
  bj::object remote_node{
      {"capabilities", bj::array(node.capabilities.begin(), node.capabilities.end())},
      {"depends_on", bj::array()},
      {"id", node.id},
      {"operation", bj::object{{"name", std::move(kind)}, {"params", std::move(params)}}}};
  // Node "n1" for gate "g2" gives the graph id "cross_gate_g2_n1".
  return bj::object{{"graph_id", fmt::format("cross_gate_{}_{}", gate_name, node.id)},
                    {"nodes", bj::array{std::move(remote_node)}}};
}

boost::asio::awaitable<base::Result<bj::value>> dispatch_node_to_gate(
    const neural_graph::GraphNode& node, types::TransportEndpoint endpoint, std::string gate_name) {
  // Logged before the endpoint is moved into the client.
  cross_gate_logger()->info("🌉 Forwarding node {} to gate '{}' @ {}", node.id, gate_name,
                            endpoint.to_uri());
  const auto client = core::secure_channel::AtomicClient::from_endpoint(std::move(endpoint))
                          .with_timeout(kCrossGateTimeout);
  auto reply = co_await client.call("graph.execute", cross_gate_request_params(node, gate_name));
  if (!reply) {
    // Only the message of the client's error is carried over, as the cause beneath the new
    // context.
    co_return base::ErrorChain::because(reply.error().message())
        .context(fmt::format("Cross-gate execution failed for node '{}' on gate '{}'", node.id,
                             gate_name));
  }
  cross_gate_logger()->info("   ✓ Node {} completed on gate '{}'", node.id, gate_name);
  co_return std::move(*reply);
}

}  // namespace halvex::neural_executor
