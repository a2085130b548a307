/*
 * Asks the run's security provider to derive a seed and passes its answer on as the node's output.
 * The provider is looked up first, then a single request goes to the socket found; a failure at
 * either step ends the node with an error. The derived result itself is not logged.
 */
#include "graph/neural_executor/seed_node.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/ipc/redact.hpp"
#include "graph/neural_executor/executor_rpc.hpp"
#include "graph/neural_executor/provider_lookup.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>

namespace halvex::neural_executor {

namespace bj = boost::json;

boost::asio::awaitable<base::Result<bj::value>> execute_derive_seed_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context) {
  // A "source" that is not text is treated like a missing one and becomes "family".
  const bj::value* configured = node.lookup_param("source");
  const std::string source = configured != nullptr && configured->is_string()
                                 ? std::string(configured->get_string())
                                 : std::string("family");

  auto provider = co_await find_capability_provider(context, "security");
  if (!provider) {
    co_return base::ErrorChain::because("No security provider found for seed derivation");
  }
  base::module_logger(base::log_targets::kExecutorNodeHandlers)
      ->info("🔐 Using security provider at {} for seed derivation", *provider);

  bj::object params;
  params["family_id"] = context.family_id();
  params["source"] = source;
  auto request = types::JsonRpcRequest::make(std::string("crypto.derive_seed"), std::move(params));
  auto reply =
      co_await executor_rpc_call(*provider, std::move(request), context.peer_at(*provider));
  if (!reply) co_return std::move(reply.error());

  const bj::object* response = reply->if_object();
  if (response != nullptr) {
    // The result is looked at first, so it wins over an "error" member beside it, and a null
    // result is still passed on.
    if (const bj::value* result = response->if_contains("result")) co_return *result;
    if (const bj::value* error = response->if_contains("error")) {
      // The error text travels on to the caller, so secrets are redacted before it is serialized.
      co_return base::ErrorChain::because(fmt::format(
          "Crypto derive failed: {}", bj::serialize(core::ipc::redact_secrets(*error))));
    }
  }
  co_return base::ErrorChain::because("Invalid response from security provider");
}

}  // namespace halvex::neural_executor
