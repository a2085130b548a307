/*
 * Builds the JSON-RPC messages of protocol escalation and carries one to a vantle over its Unix
 * socket. The builders for the query and the two notices share one envelope function and take
 * their id from the caller, as no state is kept here. A built value goes to the call coroutine,
 * which turns it into a typed request, runs the exchange under a deadline and gives the reply back
 * as JSON. A notice's reply can then be searched for its error text.
 */
#include "graph/protocol_escalation/escalation_rpc.hpp"

#include "base/asio/deadline.hpp"
#include "base/json/values.hpp"
#include "core/ipc/connection.hpp"
#include "types/endpoint.hpp"
#include "types/jsonrpc.hpp"

#include <boost/json/array.hpp>

#include <utility>

namespace halvex::protocol_escalation {

namespace bj = boost::json;

bj::value escalation_request(std::string_view method, bj::object params, std::uint64_t id) {
  bj::object request;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = std::move(params);
  request["id"] = id;
  return request;
}

bj::value tarpc_endpoint_query(std::uint64_t id) {
  return escalation_request("rpc.tarpc_endpoint", bj::object{}, id);
}

bj::value escalate_to_notice(std::string_view target,
                             const std::optional<std::string>& tarpc_socket,
                             const std::vector<std::string>& services, std::uint64_t id) {
  bj::object params;
  bj::array listed;
  for (const auto& service : services) listed.emplace_back(service);
  // The array is moved in whole, so a target without services still sends "services": [].
  params["services"] = std::move(listed);
  params["target"] = target;
  // The member is written whether or not a socket is known, so the source sees the same set of
  // keys either way.
  params["tarpc_socket"] = json::value_or_null(tarpc_socket);
  return escalation_request("rpc.escalate_to", std::move(params), id);
}

bj::value fallback_notice(std::string_view target, std::string_view reason, std::uint64_t id) {
  bj::object params;
  params["reason"] = reason;
  params["target"] = target;
  return escalation_request("rpc.fallback_to_json_rpc", std::move(params), id);
}

boost::asio::awaitable<base::Result<bj::value>> escalation_rpc_call(std::string socket_path,
                                                                    bj::value request) {
  // Parsing comes before the endpoint is made, so a malformed request ends here without a
  // connection attempt.
  auto parsed = types::JsonRpcRequest::deserialize_from_value(std::move(request));
  if (!parsed) {
    co_return base::ErrorChain::because(parsed.error().message)
        .context("Failed to parse JSON-RPC request");
  }
  types::TransportEndpoint endpoint{types::UnixSocket{std::move(socket_path)}};
  // g++12 temps
  auto call = core::ipc::jsonrpc_call_unix(std::move(endpoint), std::move(*parsed));
  const auto deadline = std::chrono::steady_clock::now() + kEscalationRpcLimit;
  auto answered = co_await base::with_deadline(std::move(call), deadline);
  // Two layers come back: the outer one is empty when the deadline passed first, the inner one
  // holds the call's own result or error.
  if (!answered) co_return base::ErrorChain::because("Response timeout (>5s)");
  if (!*answered) co_return std::move(answered->error());
  co_return (*answered)->to_json_value();
}

std::optional<std::string> notice_error(const bj::value& reply) {
  const auto* object = reply.if_object();
  if (!object) return std::nullopt;
  const auto* error = object->if_contains("error");
  if (!error) return std::nullopt;
  if (const auto* fields = error->if_object()) {
    if (const auto* message = fields->if_contains("message"); message && message->is_string()) {
      return std::string(message->get_string());
    }
  }
  // Reached when "error" is no object, such as a bare 7, or when its "message" is absent or no
  // text.
  return std::string("Unknown error");
}

}  // namespace halvex::protocol_escalation
