/*
 * Resolves the configured vantle name to a socket path, sends it one health.check call under a
 * single deadline and judges the reply. Trouble before a reply is in hand (missing config, a
 * refused name, the deadline, an RPC error) ends the node with an error, while a reply that
 * arrives, even a JSON-RPC error, becomes an output object.
 */
#include "graph/neural_executor/health_check_node.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/number.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_executor/executor_rpc.hpp"

#include <boost/asio/error.hpp>
#include <boost/json/object.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <string>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;

// Only a whole non-negative number counts; 2.5, -1 or "5" give the default.
std::chrono::seconds timeout_of(const bj::value* configured) {
  // The test is for presence, not for a nonzero number: a configured 0 is a zero-second deadline,
  // not the default.
  if (const auto seconds = json::whole_count(configured)) return std::chrono::seconds(*seconds);
  return kDefaultHealthCheckTimeout;
}

bool reply_says_healthy(const bj::value& reply) {
  const bj::object* response = reply.if_object();
  if (response == nullptr) return false;
  const bj::value* result = response->if_contains("result");
  if (result == nullptr) return false;
  if (const bj::object* fields = result->if_object()) {
    const bj::value* healthy = fields->if_contains("healthy");
    // A boolean here decides alone, even beside an "error" member; a "healthy" of another type,
    // such as "yes", falls through to the test below.
    if (healthy != nullptr && healthy->is_bool()) return healthy->get_bool();
  }
  // A null result still counts as a result, so {"result": null} is healthy.
  return !response->contains("error");
}

}  // namespace

boost::asio::awaitable<base::Result<bj::value>> execute_health_check_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context) {
  const bj::value* configured = node.lookup_param("vantle_name");
  if (configured == nullptr || !configured->is_string()) {
    co_return base::ErrorChain::because("health_check requires 'vantle_name' config");
  }
  const std::string vantle_name(configured->get_string());
  auto assigned = context.socket_path_for(vantle_name);
  if (!assigned) co_return std::move(assigned).error();
  const std::string socket_path = std::move(*assigned);
  const std::chrono::seconds timeout = timeout_of(node.lookup_param("timeout_secs"));
  const auto log = base::module_logger(base::log_targets::kExecutorNodeHandlers);
  log->info("🏥 Health check: {} at {}", vantle_name, socket_path);

  auto request = types::JsonRpcRequest::make(std::string("health.check"), bj::object());
  // Connect, handshake and reconnect share this one deadline, so the default 10s can run out
  // before the RPC's own 30s read limit does.
  auto bounded = co_await base::with_deadline(
      executor_rpc_call(socket_path, std::move(request), context.peer_at(socket_path)), timeout);
  if (!bounded) {
    co_return base::ErrorChain::from_io(
        make_error_code(boost::system::errc::timed_out),
        fmt::format("Health check timeout after {}s", timeout.count()));
  }
  base::Result<bj::value>& reply = *bounded;
  // The outer layer held the timeout; this inner one holds the RPC's error.
  if (!reply) co_return std::move(reply.error());

  // Judged before the reply is moved into the output below.
  const bool healthy = reply_says_healthy(*reply);
  if (healthy) {
    log->info("✅ {} is healthy", vantle_name);
  } else {
    log->warn("⚠️  {} health check failed", vantle_name);
  }
  bj::object output;
  output["vantle"] = vantle_name;
  output["healthy"] = healthy;
  output["response"] = std::move(*reply);
  co_return bj::value(std::move(output));
}

}  // namespace halvex::neural_executor
