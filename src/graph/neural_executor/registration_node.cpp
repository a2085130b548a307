/*
 * Builds the node's output from its own parameter and capability list, with log lines as the sole
 * side effect. Rollback later reads "vantle" and "registered" back from this output, so both keys
 * have to keep their names and types.
 */
#include "graph/neural_executor/registration_node.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <cstdint>
#include <string>

namespace halvex::neural_executor {

namespace bj = boost::json;

base::Result<bj::value> execute_registration_node(const neural_graph::GraphNode& node,
                                                  const ExecutionContext& /*context*/) {
  const bj::value* named = node.lookup_param("vantle_name");
  // A value that is not text is treated like a missing one, so the node still completes, under the
  // name "unknown".
  const std::string vantle =
      named != nullptr && named->is_string() ? std::string(named->get_string()) : "unknown";
  const auto logger = base::module_logger(base::log_targets::kExecutorNodeHandlers);
  if (node.capabilities.empty()) {
    logger->warn("register_capabilities for '{}': no capabilities listed", vantle);
  } else {
    logger->info("Registering {} capabilities for '{}'", node.capabilities.size(), vantle);
    for (const std::string& capability : node.capabilities) {
      logger->info("   {} -> {}", capability, vantle);
    }
  }
  bj::array registered;
  for (const std::string& capability : node.capabilities) registered.emplace_back(capability);
  bj::object output;
  // Taken from the same list as "registered", so the two agree; no capabilities give 0 and an
  // empty array.
  output["count"] = static_cast<std::uint64_t>(node.capabilities.size());
  output["registered"] = std::move(registered);
  output["vantle"] = vantle;
  return bj::value(std::move(output));
}

}  // namespace halvex::neural_executor
