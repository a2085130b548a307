#pragma once

// What discovery answers: the providers found for a capability and where its calls go.

#include "base/shared_text.hpp"
#include "base/utc_time.hpp"
#include "types/endpoint.hpp"
#include "types/registry_records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::neural_router {

// The composite atomics, in this order; the text form of each is its name.
enum class AtomicType { Tower, Node, Nest };

std::string_view to_string(AtomicType type);

// One provider found for a capability. Discovery probes no provider: it is healthy unless its
// Unix socket was found gone (provider_liveness.hpp).
struct DiscoveredVantle {
  base::SharedText name;
  types::TransportEndpoint endpoint;
  std::vector<std::string> capabilities;  // the capabilities the record stands for
  base::UtcTime discovered_at;
  bool healthy = true;
  // One of the gate's own registrations: healthy while the gate serves, never probed.
  bool own = false;
};

// The discovery record of one registered provider, standing for `capability`, discovered at
// `discovered_at` (the records of one answer share the instant it was made at).
DiscoveredVantle vantle_record(const types::RegisteredCapability& entry, std::string capability,
                               base::UtcTime discovered_at);

// The answer for one capability.
struct DiscoveryResult {
  base::SharedText capability;
  std::vector<DiscoveredVantle> vantles;
  types::TransportEndpoint primary_endpoint;  // where calls for the capability are sent
  std::optional<AtomicType> atomic_type;      // only for a composite atomic
};

}  // namespace halvex::neural_router
