/*
 * Turns a registry entry into a discovery record and names the composite atomics, in plain
 * functions that do no I/O and share no state.
 */
#include "routing/neural_router/discovery_types.hpp"

namespace halvex::neural_router {

std::string_view to_string(AtomicType type) {
  switch (type) {
    case AtomicType::Tower:
      return "Tower";
    case AtomicType::Node:
      return "Node";
    case AtomicType::Nest:
      return "Nest";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer.
  return "Tower";
}

DiscoveredVantle vantle_record(const types::RegisteredCapability& entry, std::string capability,
                               base::UtcTime discovered_at) {
  DiscoveredVantle vantle;
  vantle.name = entry.vantle_name;
  vantle.endpoint = entry.endpoint;
  vantle.capabilities.push_back(std::move(capability));
  vantle.discovered_at = discovered_at;
  vantle.healthy = true;
  vantle.own = entry.own;
  return vantle;
}

}  // namespace halvex::neural_router
