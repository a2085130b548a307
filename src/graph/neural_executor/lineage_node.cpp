/*
 * Asks the "security" provider for a verdict on one vantle and passes its answer on. A missing
 * parameter or a failed call ends the node with an error, whereas a missing provider or a reply
 * without a result ends it normally with "verified" set to false. Whoever reads the output must
 * therefore look at "verified", not only at whether the node succeeded.
 */
#include "graph/neural_executor/lineage_node.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_executor/executor_rpc.hpp"
#include "graph/neural_executor/provider_lookup.hpp"

#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <string>

namespace halvex::neural_executor {
namespace {

namespace bj = boost::json;

bj::value not_verified(const char* error) {
  bj::object output;
  output["error"] = error;
  output["verified"] = false;
  return output;
}

// The provider's verdict, read only for the log: the output carries it as it came.
bool says_verified(const bj::value& result) {
  // Only a JSON boolean true counts. A result of {"verified": "true"} is logged as not verified,
  // yet still goes out unchanged.
  const bj::object* object = result.if_object();
  if (object == nullptr) return false;
  const bj::value* verified = object->if_contains("verified");
  return verified != nullptr && verified->is_bool() && verified->get_bool();
}

}  // namespace

boost::asio::awaitable<base::Result<bj::value>> execute_lineage_verify_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context) {
  const bj::value* configured = node.lookup_param("vantle_name");
  if (configured == nullptr || !configured->is_string()) {
    co_return base::ErrorChain::because("lineage.verify requires 'vantle_name' config");
  }
  const std::string vantle_name(configured->get_string());
  const auto log = base::module_logger(base::log_targets::kExecutorNodeHandlers);
  log->info("🧬 Verifying lineage for: {}", vantle_name);

  auto provider = co_await find_capability_provider(context, "security");
  if (!provider) {
    // Failing closed: no provider is no verdict, never a yes.
    log->warn("⚠️  No security provider for lineage verification — failing closed");
    // Taken as an object so that "method" can be added, which sets this output apart from the one
    // for a reply without a result.
    bj::object output =
        not_verified("Security provider unavailable — cannot verify lineage").as_object();
    output["method"] = "no_security_provider";
    co_return bj::value(std::move(output));
  }

  bj::object params;
  params["vantle_name"] = vantle_name;
  params["family_id"] = context.family_id();
  auto request = types::JsonRpcRequest::make(std::string("lineage.verify"), std::move(params));
  auto reply =
      co_await executor_rpc_call(*provider, std::move(request), context.peer_at(*provider));
  if (!reply) co_return std::move(reply.error());

  // A reply that is not an object is handled like an object without "result". A "result" that is
  // present but null is not missing: it is logged as not verified and returned as null.
  const bj::object* response = reply->if_object();
  const bj::value* result = response != nullptr ? response->if_contains("result") : nullptr;
  if (result == nullptr) {
    log->warn("⚠️  Lineage verification response missing result");
    co_return not_verified("No result in response");
  }
  if (says_verified(*result)) {
    log->info("✅ Lineage verified for {}", vantle_name);
  } else {
    log->warn("⚠️  Lineage not verified for {}", vantle_name);
  }
  // Copied out, because `result` points into `reply`, which ends with this coroutine.
  co_return *result;
}

}  // namespace halvex::neural_executor
