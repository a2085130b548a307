#pragma once

// The HTTP API as one value: the route table, and around it, from the inside out, CORS, request
// logging, the Dark Forest token gate and the six security headers. The transports apply the
// body limit, the outermost layer, before they call the router (http_message.hpp). Built once per
// server start from one snapshot of the environment; immutable afterwards and shared by every
// connection.

#include "servers/api/dark_forest_gate.hpp"
#include "servers/api/http_message.hpp"
#include "servers/api/route_call.hpp"
#include "servers/api/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::api {

// The gate settings of an API of the family `family_id`, from the environment snapshot:
// HALVEX_SOVEREIGN decides when present, else HALVEX_DARK_FOREST, else the gate is on; only "0"
// and "false" turn it off. The Neural API socket is locate_neural_api_socket for the family with
// NEURAL_API_SOCKET as the explicit path.
DarkForestGateConfig gate_config_from(const EnvSnapshot& env, std::string family_id);

class ApiRouter;
using RouterHandle = std::shared_ptr<const ApiRouter>;

class ApiRouter {
 public:
  virtual ~ApiRouter() = default;
  // The response to one request, the body limit already applied by the transport. Never fails.
  virtual boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const = 0;
  // The family the API works in, for what a transport serves beside the routes (the raw
  // JSON-RPC bridge to the family's Neural API).
  virtual const std::string& family_id() const = 0;
};

// The router for `state` with the gate settings of the environment now, in the state's family.
RouterHandle build_api_router(ApiState state);
// The router for `state` with the gate settings given.
RouterHandle build_route_table(ApiState state, DarkForestGateConfig config);

}  // namespace halvex::api
