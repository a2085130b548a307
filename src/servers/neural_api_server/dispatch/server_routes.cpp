/*
 * Supplies the rows of methods the server answers through its own arms, each row pairing names
 * with a summary, a source file and the coroutine that runs them. An arm receives the server
 * handle and one request, calls a handler and shapes the result into a DispatchOutcome that
 * carries the request's id back. Where the handler's result may be an error the arm goes through
 * handler_reply; where it is a plain value, through success_response. The two capability arms
 * differ, forming their reply from the outcome of a capability call. The route table takes the
 * rows from server_routes and numbers them.
 */
#include "servers/neural_api_server/dispatch/server_routes.hpp"

#include "core/method_gate/gate.hpp"
#include "handlers/capability/capability_call.hpp"
#include "servers/neural_api_server/connection/zrqn_negotiate.hpp"
#include "servers/neural_api_server/dispatch/authorization.hpp"
#include "servers/neural_api_server/dispatch/envelope.hpp"
#include "servers/neural_api_server/dispatch/proxy.hpp"
#include "servers/neural_api_server/dispatch/status_methods.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <utility>

namespace halvex::neural_api_server {

namespace bj = boost::json;

namespace {

// "capability.call": the caller's authorization is copied into the params, then the call runs.
boost::asio::awaitable<DispatchOutcome> capability_call(ServerHandle server, RouteRequest request) {
  // params and caller are moved out here, as nothing below reads them; the id stays in request for
  // the reply.
  auto enriched = authorize_capability_call(server->security_provider_socket,
                                            std::move(request.params), std::move(request.caller));
  auto outcome = co_await capability_handlers::handle_capability_call(server->capability_handlers,
                                                                      std::move(enriched));
  // Without a routing trace, a result that is still text goes into the reply as text; with one, it
  // is turned into a document so that _routing can be added beside the result.
  co_return capability_call_reply(std::move(outcome), std::move(request.id));
}

// A forwarded name: it is split at its first "." and runs as that capability call, exactly as a
// "domain.operation" name the table does not hold, without the fallback's log line.
boost::asio::awaitable<DispatchOutcome> forwarded_capability(ServerHandle server,
                                                             RouteRequest request) {
  // The first dot divides the name, and later dots stay in the operation: "dag.session.create" is
  // domain "dag" and operation "session.create".
  const auto dot = request.method.find('.');
  // The names in this arm's row each hold a dot; a dotless one added there would be found in the
  // table yet answered as method not found.
  if (dot == std::string::npos) {
    co_return MethodNotFound{std::move(request.method), std::move(request.id)};
  }
  // Both parts are copies, so request can be moved whole into the call below, its id and params
  // included.
  std::string domain = request.method.substr(0, dot);
  std::string operation = request.method.substr(dot + 1);
  co_return co_await semantic_capability_call(std::move(server), std::move(domain),
                                              std::move(operation), std::move(request), false);
}

// Absent params are passed on as they are, since handle_proxy_http has its own error for them.
// handler_reply gives such a plain failure the code -32603 and puts "Internal error: " before its
// message, but keeps the code and message of a JSON-RPC error carried by the chain.
boost::asio::awaitable<DispatchOutcome> proxy_http_arm(ServerHandle server, RouteRequest request) {
  auto handle = server;
  auto params = request.params;
  auto answer = co_await handle_proxy_http(std::move(handle), std::move(params));
  co_return handler_reply(std::move(answer), std::move(request.id));
}

// The request's params and caller are not read, so what a client sends along with a health check
// does not change the answer.
boost::asio::awaitable<DispatchOutcome> health_check_arm(ServerHandle server,
                                                         RouteRequest request) {
  auto handle = server;
  auto health = co_await handle_health_check(std::move(handle));
  co_return handler_reply(std::move(health), std::move(request.id));
}

// Answers without suspending and from the start time alone. It has no error path, so a request
// that reaches this arm gets a success reply.
boost::asio::awaitable<DispatchOutcome> health_liveness_arm(ServerHandle server,
                                                            RouteRequest request) {
  co_return success_response(handle_health_liveness(server->started_at), std::move(request.id));
}

// Unlike liveness, this waits for a handler that may fail, and such a failure reaches the caller
// as a JSON-RPC error rather than a result.
boost::asio::awaitable<DispatchOutcome> health_readiness_arm(ServerHandle server,
                                                             RouteRequest request) {
  auto handle = server;
  auto readiness = co_await handle_health_readiness(std::move(handle));
  co_return handler_reply(std::move(readiness), std::move(request.id));
}

boost::asio::awaitable<DispatchOutcome> zrqn_escalate_arm(ServerHandle server,
                                                          RouteRequest request) {
  co_return success_response(handle_zrqn_escalate(*server), std::move(request.id));
}

boost::asio::awaitable<DispatchOutcome> zrqn_status_arm(ServerHandle server, RouteRequest request) {
  auto handle = server;
  auto status = co_await handle_zrqn_status(std::move(handle));
  co_return handler_reply(std::move(status), std::move(request.id));
}

boost::asio::awaitable<DispatchOutcome> zrqn_negotiate_arm(ServerHandle server,
                                                           RouteRequest request) {
  // Absent params become an empty object, while params given as null stay null. The family
  // handlers differ: family_route passes them null for absent params.
  const bj::value params = request.params ? *request.params : bj::value(bj::object());
  co_return handler_reply(handle_zrqn_negotiate(server->zrqn_sessions, params),
                          std::move(request.id));
}

// Draws on two sources: gate_mode, which the server holds for all its callers, and caller, which
// came with this one request.
boost::asio::awaitable<DispatchOutcome> auth_check_arm(ServerHandle server, RouteRequest request) {
  co_return success_response(
      core::method_gate::handle_auth_check(server->gate_mode, request.caller),
      std::move(request.id));
}

boost::asio::awaitable<DispatchOutcome> auth_mode_arm(ServerHandle server, RouteRequest request) {
  co_return success_response(core::method_gate::handle_auth_mode(server->gate_mode),
                             std::move(request.id));
}

// Depends on the request's caller alone; the server handle is there because arms share one
// signature.
boost::asio::awaitable<DispatchOutcome> auth_peer_info_arm(ServerHandle server,
                                                           RouteRequest request) {
  co_return success_response(core::method_gate::handle_auth_peer_info(request.caller),
                             std::move(request.id));
}

}  // namespace

// Row order affects the row numbers, not the lookups. A new row must meet the same conditions as a
// family's: at least one name, a summary, a file, and no name that another row holds; otherwise
// building the table throws std::logic_error. Names in one row are aliases, so "health" and
// "health.check" run the same arm.
std::vector<ServerRow> server_routes() {
  return {
      {{"capability.call"},
       "Calls a capability's operation on its provider, here or at a registered remote gate; the "
       "translation of \"capability.operation\" names the provider's method.",
       "handlers/capability/capability_call.cpp",
       &capability_call},
      {{"neural_api.proxy_http"},
       "Makes an outbound HTTP request through the provider of secure_http.",
       "servers/neural_api_server/dispatch/proxy.cpp",
       &proxy_http_arm},
      // Operations of other vantles, asked of this gate by name: each runs as the capability call
      // of its domain.
      {{"tower.publish",
        "tower.authenticate",
        "tower.discover",
        "tower.health",
        "tower.bootstrap",
        "tower.enroll",
        "tower.mesh_status",
        "tower.key_rotate",
        "node.compute",
        "node.discover_hardware",
        "node.dispatch",
        "nest.store",
        "nest.commit",
        "nest.retrieve",
        "nest.sync",
        "nest.verify",
        "nest.federate",
        "nest.ingest_spore",
        "nest.emit_spore",
        "content.put",
        "content.get",
        "content.exists",
        "content.list",
        "content.stat",
        "content.ingest",
        "content.fetch",
        "dag.session.create",
        "dag.dehydration.trigger",
        "dag.merkle.root",
        "dag.vertex.get",
        "dag.event.append",
        "spine.create",
        "spine.get",
        "spine.seal",
        "entry.append",
        "entry.get",
        "session.commit",
        "session.state",
        "braid.create",
        "braid.verify",
        "braid.query",
        "braid.partial_update",
        "braid.complete",
        "meta.observe",
        "meta.intent",
        "meta.render",
        "meta.health",
        "meta.deploy",
        "mesh.status",
        "mesh.find_path",
        "mesh.announce",
        "mesh.peers",
        "mesh.health_check",
        "punch.request",
        "punch.status",
        "punch.coordinate",
        "stun.discover",
        "stun.detect_nat_type",
        "stun.probe_port_pattern",
        "relay.serve",
        "relay.status",
        "relay.allocate",
        "relay.authorize",
        "onion.create_service",
        "onion.get_address",
        "onion.connect",
        "onion.status"},
       "An operation of another vantle: runs as a capability call of the name's domain.",
       "servers/neural_api_server/dispatch/envelope.cpp",
       &forwarded_capability},
      {{"health", "health.check"},
       "Reports the gate's health: mode, routing, security settings, uptime, version.",
       "servers/neural_api_server/dispatch/status_methods.cpp",
       &health_check_arm},
      {{"health.liveness"},
       "Says the gate is alive, with its uptime; takes no lock.",
       "servers/neural_api_server/dispatch/status_methods.cpp",
       &health_liveness_arm},
      {{"health.readiness"},
       "Says whether the gate is ready: at least one capability registered.",
       "servers/neural_api_server/dispatch/status_methods.cpp",
       &health_readiness_arm},
      {{"zrqn.escalate"},
       "Requires the zrqn handshake on every Unix-socket connection accepted from now on.",
       "servers/neural_api_server/dispatch/status_methods.cpp",
       &zrqn_escalate_arm},
      {{"zrqn.status"},
       "Reports the zrqn settings, enforcement and active sessions.",
       "servers/neural_api_server/dispatch/status_methods.cpp",
       &zrqn_status_arm},
      {{"zrqn.negotiate"},
       "Negotiates the cipher of a zrqn session after its handshake.",
       "servers/neural_api_server/connection/zrqn_negotiate.cpp",
       &zrqn_negotiate_arm},
      {{"auth.check"},
       "Reports whether the caller sent a token, whether it was confirmed, and its claims.",
       "core/method_gate/gate.cpp",
       &auth_check_arm},
      {{"auth.mode"},
       "Says whether the method gate is enforced or permissive.",
       "core/method_gate/gate.cpp",
       &auth_mode_arm},
      {{"auth.peer_info"},
       "Reports the caller's origin, whether it sent a token, and its uid and pid.",
       "core/method_gate/gate.cpp",
       &auth_peer_info_arm},
  };
}

}  // namespace halvex::neural_api_server
