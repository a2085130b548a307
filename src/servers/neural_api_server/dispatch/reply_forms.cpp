#include "servers/neural_api_server/dispatch/dispatch_types.hpp"

#include <boost/json/object.hpp>

#include <utility>

namespace halvex::neural_api_server {

namespace json = boost::json;

DispatchOutcome success_response(json::value result, json::value id) {
  json::object response;
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  response["result"] = std::move(result);
  return DispatchSuccess{std::move(response)};
}

namespace {

DispatchError error_of(const base::ErrorChain& error, json::value id) {
  if (const auto& rpc = error.rpc_error())
    return DispatchError{rpc->code, rpc->message, std::move(id)};
  return DispatchError{-32603, "Internal error: " + error.message(), std::move(id)};
}

}  // namespace

DispatchOutcome handler_reply(base::Result<json::value> result, json::value id) {
  if (result) return success_response(std::move(*result), std::move(id));
  return error_of(result.error(), std::move(id));
}

DispatchOutcome capability_call_reply(capability_call::CapabilityCallOutcome outcome,
                                      json::value id) {
  if (!outcome.result) return error_of(outcome.result.error(), std::move(id));
  auto reply = success_response(std::move(*outcome.result), std::move(id));
  if (outcome.routing_trace) {
    std::get<DispatchSuccess>(reply).response.as_object()["_routing"] =
        std::move(*outcome.routing_trace);
  }
  return reply;
}

json::value error_response(std::int32_t code, std::string_view message, json::value id) {
  json::object error;
  error["code"] = code;
  error["message"] = message;
  json::object response;
  response["error"] = std::move(error);
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  return response;
}

json::value outcome_to_response(DispatchOutcome outcome) {
  struct Visitor {
    json::value operator()(DispatchSuccess& success) const { return std::move(success.response); }
    json::value operator()(DispatchError& error) const {
      return error_response(error.code, error.message, std::move(error.id));
    }
    json::value operator()(MethodNotFound& missing) const {
      return error_response(-32601, "Method not found: " + missing.method, std::move(missing.id));
    }
    json::value operator()(ParseError& parse) const {
      return error_response(-32700, parse.message, nullptr);
    }
  };
  return std::visit(Visitor{}, outcome);
}

}  // namespace halvex::neural_api_server
