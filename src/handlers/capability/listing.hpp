#pragma once

// What the capability registry holds: "capability.list" (also "capabilities.list") describes
// every registered capability with its providers, its translated operations, a fixed latency
// estimate per operation, the known ordering between its operations and whether it is served
// locally or through the mesh; "capability.providers" lists the providers of one capability.
// Both only read.

#include "base/error_chain.hpp"
#include "handlers/capability/capability_call.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace halvex::capability_handlers {

// {"capabilities", "count", "details", "domains", "vantle": "halvex"}, capabilities in the
// registry's own order; each detail is {"capability", "cost_estimates", "locality",
// "operation_count", "operation_dependencies", "operations", "provider_count", "providers"}.
// The three lists end together at the first capability that would take the reply past its bound
// (core::ipc::reply_list_room), each then marked (json::mark_cut) with the capabilities left out;
// "count" is the number listed. Params are ignored; nothing fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_capability_list(
    const CapabilityHandlers& handlers, boost::json::value params);

// Params {"capability"}: {"capability", "count", "providers"} in registration order, cut and
// marked at the reply's bound as capability.list's lists are; an unknown capability has none.
// Errors: "Missing parameters", "Missing 'capability' field".
boost::asio::awaitable<base::Result<boost::json::value>> handle_capability_providers(
    const CapabilityHandlers& handlers, boost::json::value params);

// One row per registration: {"endpoint" (URI), "registered_at" (RFC 3339, +00:00), "source",
// "vantle"}.
boost::json::object registration_row(const types::RegisteredCapability& entry);
boost::json::array registration_rows(std::span<const types::RegisteredCapability> entries);

// The fixed latency estimate of one operation (its full semantic name) of `capability`.
std::uint64_t estimated_latency_ms(std::string_view capability, std::string_view operation);

// True for the capabilities that need a GPU: "ai", "ml", "shader", "compute".
bool requires_gpu(std::string_view capability);

// "mesh" for the capabilities reached through the mesh ("stun", "peer", "discovery", "relay",
// "punch"), "local" for every other.
std::string_view capability_locality(std::string_view capability);

}  // namespace halvex::capability_handlers
