#pragma once

// How running vantles and other gates make themselves reachable: "route.register" (capability
// names of one vantle at one endpoint, optionally on a named gate), "method.register" (full
// "domain.operation" names: each domain a capability, each method a translation to itself),
// "capability.register" (one capability with optional semantic mappings), "gate.register" and
// "gate.list" (the remote gates calls can name).
//
// Every handler takes the request's params (JSON null when the request had none) and answers a
// JSON object with its members in ascending order of their names, or a failure text. Each lock
// is held around one look-up or update, never two at once and never across a suspension point.
//
// The registries they feed come from clients, so they are bounded: a request names at most
// kMaxRegistrationItems entries, and a registration that would add (capability, vantle) entries,
// translations or gates past the registry's bound is refused before anything is written. Updates
// of what is already registered are always accepted.

#include "base/error_chain.hpp"
#include "handlers/capability/capability_call.hpp"
#include "routing/capability_call/gate_registry.hpp"
#include "routing/capability_translation/registry_bound.hpp"
#include "routing/neural_router/registry_bound.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>

namespace halvex::capability_handlers {

// Entries one request may name ("capabilities", "methods", "semantic_mappings").
inline constexpr std::size_t kMaxRegistrationItems = 1'000;
// The registries' own bounds, which vantle announcements meet too.
using capability_translation::kMaxRegisteredTranslations;
using neural_router::kMaxCapabilityRegistrations;
// Remote gates the gate registry holds before new names are refused.
inline constexpr std::size_t kMaxRemoteGates = 1'024;

// "route.register": {"vantle", "transport", "capabilities": [..], "gate"?, "source"?}. Registers
// each capability for the vantle at the parsed endpoint, in order, with the source
// ("route.register" by default) followed by "@<gate>" when a gate is named; a gate not yet known
// is stored with that endpoint first, a known one keeps its endpoint. Answers {"capabilities",
// "endpoint" (as received), "gate" (or null), "registered", "vantle"}. A non-text element fails
// the call after the elements before it were registered.
boost::asio::awaitable<base::Result<boost::json::value>> handle_route_register(
    const CapabilityHandlers& handlers, boost::json::value params);

// "method.register": {"vantle", "transport", "methods": ["domain.operation", ..], "source"?}.
// Texts without a non-empty domain and operation are skipped; every domain is registered as a
// capability of the vantle (source "method.register" by default) and every method as a
// translation to the same name at the vantle's "transport" text. Answers {"domains" (in
// registration order), "endpoint", "registered" (translations), "vantle"}. Every failure comes
// before anything is registered.
boost::asio::awaitable<base::Result<boost::json::value>> handle_method_register(
    const CapabilityHandlers& handlers, boost::json::value params);

// "capability.register": {"capability", "vantle", "socket", "source"?, "semantic_mappings"?}.
// Registers the capability at the parsed "socket" (a text that is no endpoint is taken as a Unix
// socket path) with the source ("manual" by default), then each mapping whose value is a text as
// the translation "<capability>.<name>" -> that method, in ascending order of the names. Answers
// {"capability", "socket" (as received), "success": true, "vantle"}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_capability_register(
    const CapabilityHandlers& handlers, boost::json::value params);

// "gate.register": {"gate", "endpoint"}. Stores or replaces the remote gate ("local" is refused).
// Answers {"endpoint" (as received), "gate", "status": "registered" | "updated", "total_gates"}.
boost::asio::awaitable<base::Result<boost::json::value>> handle_gate_register(
    const CapabilityHandlers& handlers, boost::json::value params);

// "gate.list": the params are ignored. Answers {"gates": [{"endpoint": uri, "gate": name}, ..],
// "total"} in the registry's order. Never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_gate_list(
    const CapabilityHandlers& handlers, boost::json::value params);

// One {"endpoint": uri, "gate": name} object per registered gate, "local" included, in the
// registry's order. The caller holds the registry's lock.
boost::json::array collect_registered_names(const capability_call::GateRegistry& gates);

}  // namespace halvex::capability_handlers
