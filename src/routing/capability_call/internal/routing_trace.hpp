#pragma once

// The routing trace of a capability call: the steps it went through (route chosen, endpoint
// known, call forwarded), returned beside the result to a caller that asks for it; and the test
// that tells a Neural API socket among provider endpoints.

#include "types/endpoint.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::capability_call {

struct RouteResolved {
  std::string capability;
  std::string provider;  // may be empty
  std::string method;
};

struct EndpointResolved {
  std::string provider;
  std::string endpoint;  // the endpoint's URI form
};

struct Forwarded {
  std::uint64_t elapsed_ms = 0;
};

using RoutePhase = std::variant<RouteResolved, EndpointResolved, Forwarded>;

// {"capability", "elapsed_ms", "endpoint"?, "method"?, "phases", "provider"?}, members in
// ascending order of their names: later phases overwrite what earlier ones set, and without a
// RouteResolved the capability is `capability`.
boost::json::object build_routing_trace(const std::vector<RoutePhase>& phases,
                                        std::string_view capability);

// True for a Unix socket whose path contains "neural-api" or "halvex-neural" (case-sensitive).
bool is_neural_api_endpoint(const types::TransportEndpoint& endpoint);

}  // namespace halvex::capability_call
