/*
 * Runs a graph node that calls a capability by name, first through the neural-api socket and then,
 * if that call gives no usable result, straight at a provider. The first way wraps the call as
 * `capability.call` with domain, operation and args; the second sends the full capability name as
 * the method with the same params. A failed call on the first way is only logged, while one on the
 * second becomes the node's error. Only the direct call runs through the provider's breaker and
 * has its outcome recorded with the router.
 */
#include "graph/neural_executor/capability_call_node.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/number.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "graph/neural_executor/file_metadata.hpp"
#include "graph/neural_executor/node_params.hpp"
#include "graph/neural_executor/node_rpc.hpp"
#include "routing/capability_call/verdict_members.hpp"
#include "routing/neural_router/routing_metrics.hpp"
#include "types/jsonrpc.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <chrono>
#include <utility>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::shared_ptr<spdlog::logger> capability_call_node_logger() {
  return base::module_logger(base::log_targets::kNeuralExecutorNodeImpls);
}

// Bounds each call on its own, not the node as a whole: after a neural-api call that runs out at
// 30000 ms, the direct call still gets its full 30000 ms.
constexpr std::uint64_t kDefaultTimeoutMs = 30000;

// "crypto.encrypt" -> ("crypto", "encrypt"); "storage" -> ("storage", "execute").
std::pair<std::string, std::string> split_capability(const std::string& capability) {
  // Only the first dot splits, so "a.b.c" gives ("a", "b.c").
  const auto dot = capability.find('.');
  if (dot == std::string::npos) return {capability, "execute"};
  return {capability.substr(0, dot), capability.substr(dot + 1)};
}

std::uint64_t timeout_ms_of(const bj::object& config) {
  return json::whole_count(config.if_contains("timeout_ms")).value_or(kDefaultTimeoutMs);
}

// The `message` of a reply's error object, else "unknown".
std::string error_message_of(const bj::value& error) {
  if (error.is_object()) {
    const bj::value* message = error.get_object().if_contains("message");
    if (message != nullptr && message->is_string()) return std::string(message->get_string());
  }
  return "unknown";
}

// Points into `reply`, so it must not outlive it. The test is for presence alone, and a reply that
// is no object also gives null, which leaves it to the empty-reply check that follows at both
// callers.
const bj::value* error_member(const bj::value& reply) {
  return reply.is_object() ? reply.get_object().if_contains("error") : nullptr;
}

// The result of a reply that is neither an error nor empty.
bj::value result_member(const bj::value& reply) { return reply.get_object().at("result"); }

// `success` is fixed at true because a failed call leaves the node as an error and never as an
// output.
bj::value node_output(const std::string& capability, std::string routed_via, bj::value result) {
  return bj::object{{"capability", capability},
                    {"routed_via", std::move(routed_via)},
                    {"result", std::move(result)},
                    {"success", true}};
}

// One call bounded by `limit`: the reply, the call's error, or none when the limit passed first.
asio::awaitable<std::optional<base::Result<bj::value>>> bounded_call(
    std::string socket, types::JsonRpcRequest request, NodePeer peer,
    std::chrono::milliseconds limit) {
  co_return co_await base::with_deadline(
      call_node_rpc(std::move(socket), std::move(request), peer, limit), limit);
}

}  // namespace

// The most specific match wins: with overrides "crypto" -> "p1" and "crypto.sign" -> "p2",
// "crypto.sign" gives "p2" and "crypto.encrypt" gives "p1". The discovery lookup is asked last,
// and with the full name.
std::optional<std::string> resolve_direct_provider(
    const std::map<std::string, std::string>& provider_overrides, std::string_view name) {
  if (const auto found = provider_overrides.find(std::string(name));
      found != provider_overrides.end()) {
    return found->second;
  }
  // Without a dot, `find` gives npos and the domain is the whole name, so the second lookup merely
  // repeats the first.
  const std::string_view domain = name.substr(0, name.find('.'));
  if (const auto found = provider_overrides.find(std::string(domain));
      found != provider_overrides.end()) {
    return found->second;
  }
  return core::socket_discovery::vantle_for_capability(name);
}

asio::awaitable<base::Result<bj::value>> execute_capability_call_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context,
    const std::map<std::string, std::string>& provider_overrides) {
  const auto log = capability_call_node_logger();
  const bj::value* configured = node.config.if_contains("capability");
  if (configured == nullptr || !configured->is_string()) {
    co_return base::ErrorChain::because("capability_call requires 'capability' config");
  }
  const std::string capability(configured->get_string());
  const bj::value* given = node.config.if_contains("params");
  const bj::value configured_params = given == nullptr ? bj::value(bj::object{}) : *given;
  bj::value params = expand_template_vars_in_json(configured_params, context.env());
  // The log line takes this form instead of `params`, which holds the expanded values that are
  // sent.
  bj::value shown = shown_for_log(configured_params, context.env());
  // A graph holds no verdict on a token: what it writes under those names never reaches a
  // provider, whichever way the call goes.
  capability_call::keep_own_verdict(params, nullptr, nullptr);
  capability_call::keep_own_verdict(shown, nullptr, nullptr);
  log->info("   🔬 Capability call: {}({})", capability, bj::serialize(shown));
  const std::uint64_t timeout_ms = timeout_ms_of(node.config);
  const std::chrono::milliseconds limit(timeout_ms);
  auto [domain, operation] = split_capability(capability);

  auto neural_api_socket = context.socket_path_for("neural-api");
  // The path is needed even when the call goes direct, since the provider's socket is compared
  // with it below.
  if (!neural_api_socket) co_return std::move(neural_api_socket).error();
  const std::string neural_api = std::move(*neural_api_socket);
  if (path_metadata_readable_now(neural_api)) {
    // `params` is copied into the request, not moved, because the direct call needs it intact if
    // this one fails.
    auto request = types::JsonRpcRequest::make(
        base::SharedText(std::string("capability.call")),
        bj::object{{"capability", domain}, {"operation", operation}, {"args", params}});
    auto reply = co_await bounded_call(neural_api, std::move(request), NodePeer::kOwnServer, limit);
    // The layers are peeled in order: no value is a timeout, a failed Result is a failed call, and
    // only then is the reply itself examined.
    if (!reply) {
      log->warn("   ⚠️ neural-api timeout for {} ({}ms), trying direct", capability,
                timeout_ms);
    } else if (!*reply) {
      log->warn("   ⚠️ neural-api unreachable for {}: {}, trying direct", capability,
                reply->error().message());
    } else if (const bj::value* error = error_member(**reply)) {
      log->warn("   ⚠️ capability.call({}) via neural-api failed: {}, trying direct",
                capability, error_message_of(*error));
    } else if (auto empty = empty_reply_failure(**reply, neural_api)) {
      log->warn("   ⚠️ capability.call({}) via neural-api failed: {}, trying direct",
                capability, empty->message());
    } else {
      log->info("   ✅ Capability call via neural-api: {} → success", capability);
      // result_member reads the object and its "result" untested, so it may run only after the
      // error and empty-reply checks have passed.
      co_return node_output(capability, "neural-api", result_member(**reply));
    }
  }

  auto provider = resolve_direct_provider(provider_overrides, capability);
  // The first try has already looked up the domain in the overrides; what this one adds is asking
  // discovery for the bare domain, such as "crypto" after "crypto.encrypt".
  if (!provider) provider = resolve_direct_provider(provider_overrides, domain);
  if (!provider) {
    co_return base::ErrorChain::because(fmt::format(
        "No provider found for capability '{}' (neither neural-api nor registry)", capability));
  }
  log->info("   📞 Direct capability call: {} → {} ({})", capability, *provider, operation);
  auto provider_socket = context.socket_path_for(*provider, "provider");
  if (!provider_socket) co_return std::move(provider_socket).error();
  const std::string socket = std::move(*provider_socket);
  const auto breaker = context.retry_state_for(*provider);
  // Decided by socket path, not by name: a provider that resolves to the neural-api socket is
  // called as the own server, just as above.
  const NodePeer peer = socket == neural_api ? NodePeer::kOwnServer : NodePeer::kVantle;
  // Taken after the neural-api attempt, so time lost there is not charged to the provider, but
  // before the breaker, so whatever time the breaker spends is included.
  const auto started = std::chrono::steady_clock::now();

  // Captures by reference, so it must be a named local that is awaited before this frame ends.
  // Nothing captured is moved from, which leaves it fit to be run more than once.
  auto direct = [&]() -> asio::awaitable<base::Result<bj::value>> {
    auto request = types::JsonRpcRequest::make(base::SharedText(capability), params);
    auto reply = co_await bounded_call(socket, std::move(request), peer, limit);
    if (!reply) {
      co_return base::ErrorChain::because(
          fmt::format("Timeout on capability call: {}", capability));
    }
    if (!*reply) {
      co_return std::move(*reply).error().context(
          fmt::format("Failed capability call {} → {} at {}", capability, *provider, socket));
    }
    // An error reply becomes a failed Result, so the breaker is handed a failure just as it is for
    // a timeout.
    if (const bj::value* error = error_member(**reply)) {
      co_return base::ErrorChain::because(
          fmt::format("Capability call {} failed: {}", capability, error_message_of(*error)));
    }
    if (auto empty = empty_reply_failure(**reply, socket)) co_return std::move(*empty);
    log->info("   ✅ Direct capability call: {} → success", capability);
    co_return node_output(capability, *provider, result_member(**reply));
  };
  auto result = co_await breaker->call(direct);

  if (const auto& router = context.router()) {
    // Whole milliseconds, cut off: 1.9 ms is recorded as 1. The clamp below keeps a negative count
    // from becoming a huge unsigned one.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Filed under the domain, so "crypto.sign" and "crypto.encrypt" count together for a provider;
    // failures are recorded as well as successes.
    neural_router::record_call_outcome(
        *router, domain, *provider, result.has_value(),
        static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count()));
  }
  co_return result;
}

}  // namespace halvex::neural_executor
