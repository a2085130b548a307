#pragma once

// Semantic capability calls made through the Neural API: a "domain.operation" name the route
// table does not hold (and the forwarded capability names) is answered by the capability handlers,
// with the request's params rebuilt into the params of a capability call, the request envelope.

#include "core/method_gate/gate.hpp"
#include "servers/neural_api_server/dispatch/dispatch_types.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_api_server {

// The params of the capability call `domain`.`operation`: {"capability", "operation", "args"}
// with "args" the request's params (an empty object without params) less "_routing_trace" and
// "_bearer_token"; the trace lifted to "_routing_trace"; the confirmed token's resource envelope
// as "_resource_envelope"; and, when the caller sent a token, "_bearer_token" and
// "_token_verified" (the verdict the security vantle gave when the caller context was built;
// false without one or when it did not confirm). Never fails and asks nobody.
boost::json::value build_request_envelope(ServerHandle server, std::string domain,
                                          std::string operation,
                                          std::optional<boost::json::value> params,
                                          core::method_gate::CallerContext caller);

// Runs `request` as the capability call `domain`.`operation`: builds its envelope, hands it to
// the capability handlers and maps the outcome to a reply, with the call's routing trace as
// "_routing" on success. `log_fallback` writes the semantic-fallback line, for names the method
// table does not hold.
boost::asio::awaitable<DispatchOutcome> semantic_capability_call(ServerHandle server,
                                                                 std::string domain,
                                                                 std::string operation,
                                                                 RouteRequest request,
                                                                 bool log_fallback);

}  // namespace halvex::neural_api_server
