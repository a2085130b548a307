#pragma once

// An inference provider as the Neural API keeps it: a JSON-RPC server that answers
// "inference.complete", "inference.embed" and "inference.models" for the operations it declared.
// The list of them lives in memory only; its rows are what "inference.providers" answers.

#include "base/utc_time.hpp"
#include "types/endpoint.hpp"

#include <boost/json/array.hpp>

#include <span>
#include <string>
#include <vector>

namespace halvex::types {

struct InferenceProvider {
  std::string name;  // the key of the record; any text, the empty one too
  TransportEndpoint endpoint;
  std::vector<std::string> capabilities;  // in the order given, duplicates kept
  base::UtcTime registered_at;
  // True from registration on; a provider marked false is passed over by forwarding.
  bool healthy = true;
};

// One object per provider, in the list's order: {"capabilities", "endpoint" (URI text),
// "healthy", "name", "registered_at" (RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction
// digits)}, members in ascending key order.
boost::json::array inference_provider_rows(std::span<const InferenceProvider> providers);

}  // namespace halvex::types
