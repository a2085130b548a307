#pragma once

// "neural_api.proxy_http": an outbound HTTP request made through the gate's Roduv Ozuvuz. halvex
// opens no HTTP connection itself: it finds the route of the capability "secure_http" (a vantle
// registered for it, else the security vantle paired with the discovery vantle), sends exactly
// one "http.request" call along it, and records one routing metric for a call that succeeded.

#include "base/error_chain.hpp"
#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>

namespace halvex::neural_api_server {

// Needs params ("Missing parameters") with a text "method" ("Missing HTTP method", checked
// first) and a text "url" ("Missing URL"); forwards {"body" (null when absent), "headers" ({}
// when absent), "method", "url"} and nothing else. Yields the provider's result unchanged; a
// failed discovery is "Failed to discover Roduv Ozuvuz" with the discovery error beneath; a
// forwarding error (the provider's own JSON-RPC error included) comes back unchanged and leaves
// no metric.
boost::asio::awaitable<base::Result<boost::json::value>> handle_proxy_http(
    ServerHandle server, std::optional<boost::json::value> params);

}  // namespace halvex::neural_api_server
