#include "servers/neural_api_server/dispatch/dispatch_types.hpp"

#include <boost/json/object.hpp>

#include <utility>

namespace halvex::neural_api_server {

namespace bj = boost::json;

DispatchOutcome success_response(bj::value result, bj::value id) {
  bj::object response;
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  response["result"] = std::move(result);
  return DispatchSuccess{std::move(response)};
}

namespace {

DispatchError error_of(const base::ErrorChain& error, bj::value id) {
  if (const auto& rpc = error.rpc_error())
    return DispatchError{rpc->code, rpc->message, std::move(id)};
  return DispatchError{-32603, "Internal error: " + error.message(), std::move(id)};
}

}  // namespace

DispatchOutcome handler_reply(base::Result<bj::value> result, bj::value id) {
  if (result) return success_response(std::move(*result), std::move(id));
  return error_of(result.error(), std::move(id));
}

DispatchOutcome capability_call_reply(capability_call::CapabilityCallOutcome outcome,
                                      bj::value id) {
  if (!outcome.result) return error_of(outcome.result.error(), std::move(id));
  auto reply = success_response(std::move(*outcome.result), std::move(id));
  if (outcome.routing_trace) {
    std::get<DispatchSuccess>(reply).response.as_object()["_routing"] =
        std::move(*outcome.routing_trace);
  }
  return reply;
}

bj::value error_response(std::int32_t code, std::string_view message, bj::value id) {
  bj::object error;
  error["code"] = code;
  error["message"] = message;
  bj::object response;
  response["error"] = std::move(error);
  response["id"] = std::move(id);
  response["jsonrpc"] = "2.0";
  return response;
}

bj::value outcome_to_response(DispatchOutcome outcome) {
  struct Visitor {
    bj::value operator()(DispatchSuccess& success) const { return std::move(success.response); }
    bj::value operator()(DispatchError& error) const {
      return error_response(error.code, error.message, std::move(error.id));
    }
    bj::value operator()(MethodNotFound& missing) const {
      return error_response(-32601, "Method not found: " + missing.method, std::move(missing.id));
    }
    bj::value operator()(ParseError& parse) const {
      return error_response(-32700, parse.message, nullptr);
    }
  };
  return std::visit(Visitor{}, outcome);
}

}  // namespace halvex::neural_api_server
