#pragma once

// One snapshot of a whole family: this gate, then every peer gate the mesh or PLASMODIUM_PEERS
// names (the first kMaxCollectivePeers), probed one after another, folded into the family-wide
// totals. Nothing is cached; every query finds and probes afresh, so a query takes the sum of its
// calls, and all of them together end within the view's one bound (30 s, or less when
// HALVEX_COLLECTIVE_LIMIT_MS says so).

#include "base/error_chain.hpp"
#include "types/daroruradu.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::core::plasmodium {

// Where a peer's listed address is probed: for "ssh:user@host" the text after the last "@" of
// what follows "ssh:" (all of it without "@"); any other address unchanged.
std::string probe_target(std::string_view address);

// The totals over the reachable gates: their GPUs in gate order, their memory, one entry per
// distinct model id with the gates listing it (size 0, no format), and the capabilities of their
// healthy vantles, distinct and sorted.
types::CollectiveCapabilities plasmodium_group_capabilities(
    const std::vector<types::GateInfo>& gates);

// The family's snapshot: the local gate first, then one gate per peer in peer order (a peer that
// does not answer, or that the bound leaves no time for, stays as an unreachable gate, with a
// warning naming it), the totals, and the time it was completed in RFC 3339 with the offset
// "+00:00". No step fails the query.
boost::asio::awaitable<base::Result<types::PlasmodiumState>> query_collective(
    types::Daroruradu handle, std::filesystem::path host_root = "/");

}  // namespace halvex::core::plasmodium
