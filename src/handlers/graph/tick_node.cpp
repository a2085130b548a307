#include "handlers/graph/tick_node.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "routing/neural_router/forwarding.hpp"
#include "routing/neural_router/provider_liveness.hpp"
#include "routing/neural_router/router.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvex::graph_handlers {

namespace bj = boost::json;

namespace {

std::shared_ptr<spdlog::logger> tick_node_logger() {
  return base::module_logger(base::log_targets::kHandlersGraphContinuous);
}

}  // namespace

// Every tick result is written with its members in ascending key order, as peers read them.
boost::asio::awaitable<base::Result<bj::object>> execute_tick_node(
    std::string node_id, std::optional<std::string> capability, std::optional<bj::value> input,
    std::shared_ptr<neural_router::NeuralRouter> router, bool required) {
  if (!capability) {
    tick_node_logger()->debug("  tick node {} — no capability, passthrough", node_id);
    co_return bj::object{{"node", node_id}, {"status", "passthrough"}};
  }
  const auto dot = capability->find('.');
  const std::string domain = capability->substr(0, dot);
  const std::string operation =
      dot == std::string::npos ? std::string("execute") : capability->substr(dot + 1);

  auto providers = co_await router->providers_of(domain);
  if (!providers || providers->empty()) {
    tick_node_logger()->debug("  tick node {} — no provider for {}", node_id, domain);
    co_return bj::object{{"node", node_id},
                         {"reason", fmt::format("no provider for capability '{}'", domain)},
                         {"status", "skipped"}};
  }
  // The provider listed longest under the domain, passing over those whose socket is gone; the
  // others are not tried, not even after it fails: a tick that waited for a second provider would
  // hold up every node behind it.
  neural_router::present_first(*providers);
  const auto& provider = providers->front();
  std::string method = domain + "." + operation;
  bj::object params{{"method", method},
                    {"params", input ? std::move(*input) : bj::value(bj::object())}};

  auto answer = co_await neural_router::forward_by_transport(*router, provider.endpoint, method,
                                                             std::move(params));
  if (answer) {
    co_return bj::object{{"node", node_id},
                         {"result", std::move(*answer)},
                         {"status", "ok"},
                         {"vantle", std::string_view(provider.vantle_name)}};
  }
  const std::string error_text = answer.error().message();
  tick_node_logger()->warn("  tick node {} ({}) failed: {}", node_id, *capability, error_text);
  if (required) co_return std::move(answer.error().chain);
  co_return bj::object{{"error", error_text}, {"node", node_id}, {"status", "degraded"}};
}

}  // namespace halvex::graph_handlers
