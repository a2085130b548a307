#pragma once

// Whether a registered provider can be there at all: a registration outlives its vantle, and
// one made for a vantle that never started (as a graph's registrations are) names a socket that
// nothing serves. A provider whose Unix socket is gone is never chosen over one whose socket is
// there. Looking costs one stat per provider, so it is done only where there is a choice to make
// or a health to report, never for the one provider of an ordinary call.

#include "routing/neural_router/discovery_types.hpp"
#include "types/endpoint.hpp"
#include "types/registry_records.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace halvex::neural_router {

// False only for a Unix socket endpoint whose path names no socket (following symbolic links, as
// a connection does); endpoints of any other transport are taken as there. One stat at most.
bool socket_present(const types::TransportEndpoint& endpoint);

// With two or more providers, puts those whose socket is present first, each group in the order
// it had, and answers how many are present; with fewer there is no choice and nothing is looked
// at: the answer is their number.
std::size_t present_first(std::vector<types::RegisteredCapability>& providers);

// How many of `count` providers, `present` of them present, a choice is made among: the present
// ones, or all when none is.
inline std::size_t choice_among(std::size_t count, std::size_t present) {
  return present == 0 ? count : present;
}

// Marks each member still taken as healthy whose socket is gone as not healthy.
void mark_absent_sockets(std::span<DiscoveredVantle> members);

}  // namespace halvex::neural_router
