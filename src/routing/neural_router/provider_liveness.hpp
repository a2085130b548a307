#pragma once

// Whether a registered provider can be there at all: a registration outlives its vantle, and
// one made for a vantle that never started (as a graph's registrations are) names a socket that
// nothing serves. A vantle killed outright leaves its socket file behind, on which the kernel
// refuses every connection: such a file counts as gone once a connection to it was refused, and
// so does another user's socket file once its listener was refused. A
// provider whose Unix socket is gone is never chosen over one whose socket is there. Looking
// costs one stat per provider, so it is done only where there is a choice to make or a health to
// report, never for the one provider of an ordinary call.

#include "base/error_chain.hpp"
#include "routing/neural_router/discovery_types.hpp"
#include "types/endpoint.hpp"
#include "types/registry_records.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace halvex::neural_router {

// The most socket files kept as refusing connections; past it the oldest is forgotten (and is
// found again at its next refusal). Each costs a few dozen bytes.
inline constexpr std::size_t kMaxRefusingSockets = 256;

// False only for a Unix socket endpoint whose path names no socket (following symbolic links, as
// a connection does), or names the very socket file that was found refusing connections (a new
// socket bound at the path is another file, and counts as there); endpoints of any other
// transport are taken as there. One stat at most.
bool socket_present(const types::TransportEndpoint& endpoint);

// Whether `error`, the failure of a call to `endpoint`, is a refused connection to a Unix
// socket: a socket file whose server is gone.
bool connection_refused(const types::TransportEndpoint& endpoint, const base::ErrorChain& error);

// Whether `error`, the failure of a call to `endpoint`, makes its socket file count as gone from
// now on: a refused connection, or another user's listener, which halvex never talks to at a
// socket it found (a socket file of this user's bound at the path later is another file). The
// gate's own socket reached through a link is not: that file serves the gate.
bool socket_counts_gone_after(const types::TransportEndpoint& endpoint,
                              const base::ErrorChain& error);

// Records the socket file at `endpoint` as refusing connections, so that socket_present reads it
// as gone while it is that file. Nothing for another transport or a path that names no socket.
void note_refusing_socket(const types::TransportEndpoint& endpoint);

// With two or more providers, puts those whose socket is present first, each group in the order
// it had, and answers how many are present; with fewer there is no choice and nothing is looked
// at: the answer is their number.
std::size_t present_first(std::vector<types::RegisteredCapability>& providers);

// How many of `count` providers, `present` of them present, a choice is made among: the present
// ones, or all when none is.
inline std::size_t choice_among(std::size_t count, std::size_t present) {
  return present == 0 ? count : present;
}

// Marks each member still taken as healthy whose socket is gone, refuses a connection, or is
// served by another user or by this gate itself (one connect each, nothing sent), as not
// healthy. True when a member was newly found refusing or another user's: a choice made before
// among these members may have gone to it.
bool mark_absent_sockets(std::span<DiscoveredVantle> members);

// Whether `error`, the failure of a call to `endpoint`, says that no one who could answer is
// there for this caller: a refused connection (connection_refused), or a listener the connect
// would not talk to for who it is (another user's socket, this gate's own). A call goes on past
// such a provider to the next.
bool call_goes_past(const types::TransportEndpoint& endpoint, const base::ErrorChain& error);

// The first member still taken as healthy whose socket is present and whose endpoint is none of
// `tried`; none when there is none. For going on after a call met a provider it goes past (a
// refused connection has marked that socket gone; a refused listener is among `tried`).
const DiscoveredVantle* next_live_member(std::span<const DiscoveredVantle> members,
                                         std::span<const types::TransportEndpoint* const> tried);

}  // namespace halvex::neural_router
