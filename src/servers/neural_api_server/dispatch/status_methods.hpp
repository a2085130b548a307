#pragma once

// The server's own status methods: the full health report, the readiness and liveness probes,
// the state of the zrqn secure channel, and the one-way switch that makes zrqn authentication
// mandatory for Unix connections accepted afterwards. None of them reads params and none can
// fail, so each answers a plain JSON value.

#include "servers/neural_api_server/serve/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace halvex::neural_api_server {

// Whole seconds from `started_at` to `now`, the fraction dropped; 0 when `now` is earlier.
std::uint64_t uptime_seconds(std::chrono::steady_clock::time_point started_at,
                             std::chrono::steady_clock::time_point now);

// "health" and "health.check": {"composition": {"socket"}, "family_id", "mode", "routing":
// {"pool_idle_connections", "providers", "registered_capabilities"}, "security": {"kavrel_tier",
// "zrqn_enforced", "zrqn_optional"}, "status", "uptime_s", "vantle", "version"}. The mode stays
// read-locked while the translation registry is read, so the two come from one moment; the lock
// order is operating mode first, then translations.
boost::asio::awaitable<boost::json::value> handle_health_check(ServerHandle server);

// "health.readiness": {"mode", "ready", "registered_capabilities"}, where the count is that of
// distinct capability names in the router's registry and "ready" says it is at least 1. Lock
// order: operating mode first, then the router's capability registry.
boost::asio::awaitable<boost::json::value> handle_health_readiness(ServerHandle server);

// "health.liveness": {"status", "uptime_s", "vantle", "version"}. Takes no lock, so it answers
// while any registry of the server is write-locked.
boost::json::value handle_health_liveness(std::chrono::steady_clock::time_point started_at);

// "zrqn.status": {"active_sessions", "effective_enforce", "has_family_id", "phase",
// "phase3_ready", "post_handshake_cipher", "runtime_escalated", "static_enforce",
// "supported_ciphers"}. The family id and the enforcement setting are read from the environment
// at every call; with zrqn made optional every enforcement flag is false.
boost::asio::awaitable<boost::json::value> handle_zrqn_status(ServerHandle server);

// "zrqn.escalate": sets the escalation flag for good (one atomic exchange, so of several calls
// that meet it unset exactly one reports "previously_escalated" false), logs the change or the
// no-op, and answers {"escalated": true, "family_id", "previously_escalated"}.
boost::json::value handle_zrqn_escalate(NeuralApiServer& server);

}  // namespace halvex::neural_api_server
