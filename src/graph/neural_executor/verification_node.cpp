/*
 * Checks that the sockets reported by a node's dependencies exist on disk, and lists the
 * dependencies that passed. Settings come from the node's config, paths from the outputs that
 * earlier nodes left in the execution context. The node therefore has to run after its
 * dependencies, as a dependency without an output yet is passed over and not treated as a failure.
 */
#include "graph/neural_executor/verification_node.hpp"

#include "graph/neural_executor/file_metadata.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;

// The socket a dependency reported, none when its output has no text "socket".
std::optional<std::string> reported_socket(const ExecutionContext& context,
                                           const std::string& node_id) {
  // A start that ended with "started" false has no "socket" member in its result, so it gives none
  // here and is neither verified nor reported as missing.
  const auto output = context.output_of(node_id);
  if (!output || !output->is_object()) return std::nullopt;
  const bj::value* socket = output->get_object().if_contains("socket");
  if (socket == nullptr || !socket->is_string()) return std::nullopt;
  // Copied out, so that the returned text does not depend on the local output it was read from.
  return std::string(socket->get_string());
}

}  // namespace

base::Result<bj::value> execute_verification_node(const neural_graph::GraphNode& node,
                                                  const ExecutionContext& context) {
  // Only an explicit boolean switches either setting away from its default: a graph that writes
  // "false" as text still gets its sockets checked.
  const bj::value* sockets_setting = node.config.if_contains("check_sockets");
  const bool check_sockets =
      !(sockets_setting != nullptr && sockets_setting->is_bool() && !sockets_setting->get_bool());
  const bj::value* health_setting = node.config.if_contains("check_health");
  // The mirror image of the test above: absent, null, 1 and "true" all leave it off. The setting
  // starts no check here and is only echoed in the output.
  const bool check_health =
      health_setting != nullptr && health_setting->is_bool() && health_setting->get_bool();

  const auto logger = base::module_logger(base::log_targets::kNeuralExecutorNodeImpls);
  logger->info("   Verifying ecosystem...");
  // Returns ahead of the SOCKET_DIR test, so a run without that variable still passes when the
  // socket check is switched off.
  if (!check_sockets) {
    bj::object output;
    output["check_sockets"] = false;
    output["verified_count"] = 0;
    return bj::value(std::move(output));
  }
  // Only the presence of the variable counts. Its value is not used, since the paths below come
  // whole from the dependencies' outputs.
  if (!context.env().contains("SOCKET_DIR")) {
    return base::ErrorChain::because("SOCKET_DIR not set");
  }

  bj::array verified;
  for (const std::string& id : node.dependencies) {
    const auto socket = reported_socket(context, id);
    if (!socket) continue;
    // The first missing path ends the node with an error. With dependencies a, b and c and the
    // socket of b gone, the error names b, c is not examined, and the success of a appears only in
    // the log.
    if (!path_metadata_readable_now(*socket)) {
      return base::ErrorChain::because(fmt::format("Socket not found for {}: {}", id, *socket));
    }
    logger->info("      ✅ {} socket exists", id);
    verified.emplace_back(id);
  }
  logger->info("   ✅ Verified {} vantles", verified.size());

  bj::object output;
  output["check_health"] = check_health;
  output["check_sockets"] = true;
  // The count has to be taken before the next line moves the array away. With a and c verified it
  // is 2, and with no reported sockets it is 0, which is still a success.
  output["verified_count"] = static_cast<std::uint64_t>(verified.size());
  output["verified_vantles"] = std::move(verified);
  return bj::value(std::move(output));
}

}  // namespace halvex::neural_executor
