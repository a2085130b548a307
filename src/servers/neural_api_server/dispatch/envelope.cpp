/*
 * Turns a "domain.operation" request into a capability call and its outcome into a reply. The
 * request's params are taken apart first: the routing trace moves up to the envelope, the token is
 * dropped, and what remains becomes "args". The caller's context is then joined to the envelope,
 * the capability handlers are awaited, and the request's id is put on the reply.
 */
#include "servers/neural_api_server/dispatch/envelope.hpp"

#include "servers/neural_api_server/dispatch/authorization.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "handlers/capability/capability_call.hpp"

#include <boost/json/object.hpp>

#include <utility>

namespace halvex::neural_api_server {

namespace bj = boost::json;

bj::value build_request_envelope(ServerHandle server, std::string domain, std::string operation,
                                 std::optional<bj::value> params,
                                 core::method_gate::CallerContext caller) {
  bj::value args = params ? std::move(*params) : bj::value(bj::object());
  std::optional<bj::value> routing_trace;
  // Params that are not an object, such as [1, 2], become "args" unchanged and give no trace.
  // {"x": 1, "_routing_trace": t} leaves {"x": 1} as "args" and t beside it.
  if (auto* members = args.if_object()) {
    // The trace has to be moved out before the erase below destroys its member.
    if (auto* trace = members->if_contains("_routing_trace")) routing_trace = std::move(*trace);
    members->erase("_routing_trace");
    // The token travels in its own member below, never among the provider's arguments.
    members->erase("_bearer_token");
  }

  bj::object envelope;
  envelope["capability"] = std::move(domain);
  envelope["operation"] = std::move(operation);
  envelope["args"] = std::move(args);
  if (routing_trace) envelope["_routing_trace"] = std::move(*routing_trace);
  // The caller's claims and token join the envelope exactly as they join the params of a
  // "capability.call"; a client's own "_resource_envelope" stays inside "args".
  return authorize_capability_call(server->security_provider_socket, bj::value(std::move(envelope)),
                                   std::move(caller));
}

boost::asio::awaitable<DispatchOutcome> semantic_capability_call(ServerHandle server,
                                                                 std::string domain,
                                                                 std::string operation,
                                                                 RouteRequest request,
                                                                 bool log_fallback) {
  // Logged before the envelope is built, because domain and operation are moved away there.
  if (log_fallback) {
    base::module_logger(base::log_targets::kNeuralApiServerRpc)
        ->debug("📡 Semantic fallback: {}.{} → capability.call", domain, operation);
  }
  // Only params and caller leave the request here; its id stays behind for the reply. The server
  // handle is passed without a move because the handlers need it next.
  bj::value envelope = build_request_envelope(server, std::move(domain), std::move(operation),
                                              std::move(request.params), std::move(request.caller));
  auto call =
      capability_handlers::handle_capability_call(server->capability_handlers, std::move(envelope));
  auto outcome = co_await std::move(call);
  co_return capability_call_reply(std::move(outcome), std::move(request.id));
}

}  // namespace halvex::neural_api_server
