/*
 * Turns a graph node into one JSON-RPC call to a vantle and wraps the answer as the node's output.
 * Small readers pick target, method and params, preferring the node's config over its operation;
 * the public coroutine then fills in variables, resolves the socket and fetches the target's
 * breaker. The breaker runs call_once, which folds timeouts, transport errors, error replies and
 * empty replies into one failure type, so all of them weigh the same. Logging works on masked
 * copies, while the request and the output carry the real values.
 */
#include "graph/neural_executor/rpc_call_node.hpp"

#include "base/asio/deadline.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_executor/node_params.hpp"
#include "graph/neural_executor/node_rpc.hpp"
#include "routing/capability_call/verdict_members.hpp"
#include "types/jsonrpc.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::shared_ptr<spdlog::logger> rpc_call_node_logger() {
  return base::module_logger(base::log_targets::kNeuralExecutorNodeImpls);
}

// Null stands for both an absent member and one of another type, so callers fall through to their
// next source instead of failing. The pointer leads into `object` and must not outlive it.
const bj::value* text_member(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found != nullptr && found->is_string() ? found : nullptr;
}

// A config target that is not text is passed over: {"target": 7} beside an operation target "a"
// gives "a".
std::optional<std::string> target_of(const neural_graph::GraphNode& node) {
  if (const bj::value* target = text_member(node.config, "target")) {
    return std::string(target->get_string());
  }
  if (node.operation && node.operation->target) return *node.operation->target;
  return std::nullopt;
}

std::optional<std::string> method_of(const neural_graph::GraphNode& node) {
  if (const bj::value* method = text_member(node.config, "method")) {
    return std::string(method->get_string());
  }
  if (node.operation) {
    if (const bj::value* method = text_member(node.operation->params, "method")) {
      return std::string(method->get_string());
    }
  }
  return std::nullopt;
}

// Presence alone decides here, not the type: a config "params" of null hides the operation's
// params. The result is a copy, so filling in variables leaves the node untouched.
bj::value params_of(const neural_graph::GraphNode& node) {
  if (const bj::value* params = node.config.if_contains("params")) return *params;
  if (node.operation) {
    if (const bj::value* params = node.operation->params.if_contains("params")) return *params;
  }
  return bj::object();
}

// A failed call as the breaker sees it: its own refusal, or the call's error. The refusal keeps
// its bare text, so the node reports "Circuit open for ..." and not the breaker's wrapping.
struct CallFailure {
  CallFailure() = default;
  explicit CallFailure(core::ipc::RetryError refusal)
      : error(base::ErrorChain::because(refusal.text())) {}
  explicit CallFailure(base::ErrorChain failed) : error(std::move(failed)) {}
  base::ErrorChain error;
};

using CallOutcome = boost::system::result<bj::value, CallFailure>;

// Only an error object with a text "message" yields its own words; {"code": 5} or a bare string
// gives "Unknown error".
std::string error_text(const bj::value& error) {
  if (const bj::object* fields = error.if_object()) {
    if (const bj::value* message = text_member(*fields, "message")) {
      return std::string(message->get_string());
    }
  }
  return "Unknown error";
}

// One call, judged: the reply's result, or why the call counts as failed.
asio::awaitable<CallOutcome> call_once(std::string target, std::string socket_path, NodePeer peer,
                                       types::JsonRpcRequest request) {
  // The result is nested: the outer layer is empty when the deadline passed, the inner one holds
  // the call's own success or error. The outer deadline bounds the total, however call_node_rpc
  // spends the limit it is given.
  auto bounded = co_await base::with_deadline(
      call_node_rpc(socket_path, std::move(request), peer, kRpcCallNodeTimeout),
      kRpcCallNodeTimeout);
  if (!bounded) {
    co_return CallFailure(base::ErrorChain::because(
        fmt::format("Timeout connecting to {} at {}", target, socket_path)));
  }
  if (!*bounded) {
    co_return CallFailure(
        std::move(bounded->error())
            .context(fmt::format("Failed to connect to {} at {}", target, socket_path)));
  }
  bj::value reply = std::move(**bounded);
  const bj::object* fields = reply.if_object();
  // Tested before the result, so a reply carrying both members counts as failed.
  if (const bj::value* error = fields != nullptr ? fields->if_contains("error") : nullptr) {
    co_return CallFailure(base::ErrorChain::because(
        fmt::format("RPC error from {}: {}", target, error_text(*error))));
  }
  // Must stay ahead of the return below: `fields` is null when the reply is not an object, and
  // at() throws when there is no "result".
  if (auto empty = empty_reply_failure(reply, socket_path))
    co_return CallFailure(std::move(*empty));
  co_return fields->at("result");
}

}  // namespace

asio::awaitable<base::Result<bj::value>> execute_rpc_call_node(const neural_graph::GraphNode& node,
                                                               const ExecutionContext& context) {
  // Target, method and socket path are settled before the breaker is involved, so a badly
  // configured node does not count as a failure of the vantle.
  const auto target = target_of(node);
  if (!target) {
    co_return base::ErrorChain::because("rpc_call requires 'target' (in config or operation)");
  }
  const auto method = method_of(node);
  if (!method) {
    co_return base::ErrorChain::because(
        "rpc_call requires 'method' (in config or operation.params)");
  }
  // Variables are filled into strings only: a value from the run's environment stays one value.
  const bj::value configured = params_of(node);
  bj::value params = expand_template_vars_in_json(configured, context.env());
  bj::value shown = shown_for_log(configured, context.env());
  // A graph holds no verdict on a token: what it writes under those names never reaches a vantle.
  capability_call::keep_own_verdict(params, nullptr, nullptr);
  // The log copy loses the same members, so the log does not show a verdict that was not sent.
  capability_call::keep_own_verdict(shown, nullptr, nullptr);

  rpc_call_node_logger()->info("   📞 RPC call to {}: {}({})", *target, *method,
                               bj::serialize(shown));

  auto assigned = context.socket_path_for(*target, "target");
  if (!assigned) co_return std::move(assigned).error();
  const std::string socket_path = std::move(*assigned);
  const std::shared_ptr<core::ipc::CircuitBreaker> breaker = context.retry_state_for(*target);

  types::JsonRpcRequest request =
      types::JsonRpcRequest::make(base::SharedText(*method), std::move(params));
  const NodePeer peer = context.peer_at(socket_path);
  // Everything is captured by value and passed on by value, so the call does not lean on this
  // frame. The request is moved out, which makes the operation good for a single invocation.
  auto operation = [target = *target, socket_path, peer, request = std::move(request)]() mutable {
    return call_once(target, socket_path, peer, std::move(request));
  };
  CallOutcome outcome = co_await breaker->call(std::move(operation));
  // A refusal by the breaker and a failed call both arrive here, already in the form the node
  // reports.
  if (!outcome) co_return std::move(outcome.error().error);

  // Has to run before the result is moved into the output below.
  rpc_call_node_logger()->info("   ✅ RPC call successful: {} → {}", *method,
                               bj::serialize(masked_for_log(*outcome)));
  bj::object output;
  output["method"] = *method;
  output["result"] = std::move(*outcome);
  output["success"] = true;
  output["target"] = *target;
  co_return bj::value(std::move(output));
}

}  // namespace halvex::neural_executor
