#pragma once

// The preamble of every capability call: the request's params read into one record that the
// later stages (gate choice, local dispatch, translation, mesh relay) carry to the end. It is a
// pure function of the params: no lock, no peer, no shared state.

#include "base/error_chain.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace halvex::capability_call {

struct CapabilityCallRequest {
  std::string capability;  // the domain ("crypto"), or the whole "capability" with "operation"
  std::string operation;   // may be empty
  std::optional<std::string> gate;
  // The call's own time limit, from the caller's resource envelope; it can only shorten the
  // router's forward timeout.
  std::optional<std::chrono::milliseconds> timeout;
  boost::json::value args;  // sent to the provider as its params
  bool routing_trace = false;

  // "<capability>.<operation>": the key of translations and call statistics.
  std::string semantic_method() const { return capability + "." + operation; }
};

// Reads "capability", "operation", "args" (else "params"), "gate", "_routing_trace",
// "_resource_envelope", "_bearer_token" and "_token_verified". Refusals:
//   "Missing 'capability' field"
//   "Missing 'operation' field and capability '{}' has no dotted operation"
//   "Resource envelope violation: requested mem_bytes ({}) exceeds token limit ({})"
//   "Resource envelope violation: requested cpu_cores ({}) exceeds token limit ({})"
// The record's args are taken out of `params`, which the caller hands over. When args is an object,
// the envelope, the bearer token and the verdict of `params` are copied in, so the provider sees
// the caller's limits; an envelope or a verdict that args held and `params` does not is removed,
// so the provider never sees one the caller wrote itself.
base::Result<CapabilityCallRequest> parse_capability_call(boost::json::value params);

}  // namespace halvex::capability_call
